// `edit physical_drive <PD_ID> <Attribute> <Value>`: one request per drive, so some may
// fail while the others keep their change (status 1001).
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/failed_ids.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/edit/edit.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/attributes.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

constexpr std::uint32_t kMaxPdId = 31, kMaxDgId = 3;

// "<DG_ID>" stands for the existing drive groups.
const common::AttrTable kAttrs = {{"marker", {"offline", "online", "bad", "good"}},
                                  {"hotspare", {"none", "global", "<DG_ID>"}},
                                  {"locating", {"start", "stop"}}};

// Puts the ids of the existing drive groups in place of "<DG_ID>" in a copy. kAttrs itself keeps
// the placeholder, which the help text shows.
common::AttrTable AttrsWithExistingGroups() {
  common::AttrTable table = kAttrs;
  common::ReplaceExistIDs(table, api::GetExistDGIDs(), {});
  return table;
}

struct EditPhysicalDriveResult {
  std::vector<std::uint32_t> SuccessfulPdIds;
  std::vector<dvoutput::FailedIdStatus> FailedPdIds;
};

// The JSON library finds this by its name and argument types. An ordered_json keeps insertion
// order, so the successful ids come first in the record.
void to_json(ordered_json& j, const EditPhysicalDriveResult& r) {
  j = ordered_json{{"SuccessfulPdIds", dvoutput::JsonReplyList(r.SuccessfulPdIds)},
                   {"FailedPdIds", dvoutput::JsonReplyList(r.FailedPdIds)}};
}

struct Options {
  common::IdList pd_ids;  // in order, repeats kept
  std::string attr, value;
};

// The hotspare value: the words as typed, or DG id lists of existing groups joined by ",".
Result<std::string> HotspareValue(const common::AttrTable& table, const cli::Args& args) {
  // Needs at least three words, which PreRun has checked. All words from the third on form one
  // list: `hotspare 0-1 2` gives the ids 0, 1 and 2, and the result is "0,1,2".
  const Result<common::IdList> ids =
      common::ExpandRangeIdListArgs(cli::Args(args.begin() + 2, args.end()), 0, kMaxDgId);
  // Not being an id list is no error yet, since "global" lands here too and is then looked up as a
  // word. A mistyped list takes the same way and is refused with the message of the attribute
  // check.
  if (!ids.ok()) {
    if (const std::string m = common::CheckValidAttr(table, {args[1], args[2]}); !m.empty())
      return dvoutput::SyntaxError("{}", m);
    // A word (none, global) is the whole value.
    if (const std::string m = common::MaxArgs(args, 3); !m.empty())
      return dvoutput::SyntaxError("{}", m);
    return args[2];
  }
  std::string joined;
  // Each id must be a group that exists, and one bad id refuses the whole value: with only DG0 and
  // DG1 present, "0,2" fails at 2.
  for (std::uint32_t id : ids.value) {
    if (const std::string m = common::CheckValidAttr(table, {args[1], std::to_string(id)});
        !m.empty())
      return dvoutput::SyntaxError("{}", m);
    // The comma goes before every id but the first, so the text grows from "0" to "0,1" with no
    // comma at the end.
    joined += (joined.empty() ? "" : ",") + std::to_string(id);
  }
  return joined;
}

// Checks every word and fills the options before Run sends anything, so a wrong word cannot leave
// some drives changed and others not.
MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 3); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  const Result<common::IdList> ids = common::ExpandRangeIdList(args[0], 0, kMaxPdId);
  if (!ids.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified PD ID incorrect format: {}", ids.error->message()));
  // Built once and handed on, so that every check of this command sees the same set of groups.
  const common::AttrTable table = AttrsWithExistingGroups();
  o.pd_ids = ids.value;
  o.attr = args[1];
  // Only hotspare may take more than one word for its value; the other attributes go on to the
  // limit of three words below.
  if (o.attr == "hotspare") {
    const Result<std::string> value = HotspareValue(table, args);
    if (!value.ok()) return dvoutput::OutputFailure(cmd, *value.error);
    o.value = value.value;
    return std::nullopt;
  }
  // Comes before the word count, so an unknown attribute is reported as such even when there are
  // too many words.
  if (const std::string m = common::CheckValidAttr(table, {args[1], args[2]}); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  if (const std::string m = common::MaxArgs(args, 3); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  o.value = args[2];
  return std::nullopt;
}

void PrintEditPhysicalDriveResult(cli::Command& cmd, const EditPhysicalDriveResult& r) {
  dvoutput::PrintIdResults(cmd, r.SuccessfulPdIds, r.FailedPdIds,
                           [](std::uint32_t id) { return "PD" + std::to_string(id); });
}

// Sends one request per drive and goes on after a failure. For drives 0, 1 and 2 with 1 refused,
// the result holds 0 and 2 as successful and 1 as failed with its code and message.
MaybeError Run(const Options& o, cli::Command& cmd) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  // Taken once before the loop, so all the calls share one time limit and a long list does not
  // extend it.
  const api::Deadline deadline = api::CallDeadline();
  EditPhysicalDriveResult result;
  // A drive given twice is sent twice and appears twice in the result.
  for (std::uint32_t id : o.pd_ids) {
    dvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(std::int32_t(id));
    request.set_attr(o.attr);
    request.set_val(o.value);
    dvapi::PhysicalDriveEditReply reply;
    const grpc::Status status =
        client.value->PhysicalDriveEdit(api::CallContext(deadline).get(), request, &reply);
    if (status.ok()) {
      result.SuccessfulPdIds.push_back(id);
    } else {
      const dvoutput::CodeMessage cm = dvoutput::ExtractCodeMessage(api::StatusError(status));
      result.FailedPdIds.push_back({id, cm.code, cm.message});
    }
  }
  // Stays empty when every drive succeeded. The result is printed in both cases, so the operator
  // sees which drives changed, and the error is returned as well so the caller learns of the
  // partial failure.
  MaybeError error;
  if (!result.FailedPdIds.empty()) error = dvoutput::CommandPartialError("Failed to edit some PDs.");
  dvoutput::OutputCommandResult(cmd, error, result, PrintEditPhysicalDriveResult);
  return error;
}

// Offers existing drives for the first word. After that the id is dropped, and the table with the
// real groups is used, so hotspare can offer ids that exist.
common::Completion Complete(const cli::Args& args, const std::string& typed) {
  if (args.empty())
    return {common::GetAllMatchedPrefix(api::GetExistPDIDs(), typed), common::kCompNoFileComp};
  return common::CompleteValidAttr(AttrsWithExistingGroups(),
                                   cli::Args(args.begin() + 1, args.end()), typed);
}

}  // namespace

std::unique_ptr<cli::Command> EditPhysicalDriveCommand() {
  auto options = std::make_shared<Options>();
  // The help is generated from kAttrs with its placeholder, so building the command does not have
  // to ask for the existing groups.
  auto cmd = NounCommand("physical_drive <PD_ID> <Attribute> <Value>", "pd",
                         "Edit physical drive setting",
                         "  # Manually mark PD0 state to offline\n"
                         "    dravoctl edit pd 0 marker offline\n\n"
                         "  # Manually mark PD0 a bad drive\n    dravoctl edit pd 0 marker bad\n\n"
                         "  # Set PD0 as a global hostspare\n    dravoctl edit pd 0 hotspare global\n\n"
                         "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n"
                         "    dravoctl edit pd 0 hotspare 0-1 2\n\n"
                         "  # Start locating PD0\n    dravoctl edit pd 0 locating start\n" +
                             common::GenerateValidAttrStr(kAttrs));
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
