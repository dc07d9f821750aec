// `delete drive_group <DG_ID>...`: the server's groups in one request, the md group (4)
// from the local md configuration.
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/failed_ids.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/delete/id_completion.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

constexpr std::uint32_t kMdDgId = 4;

struct DeleteDriveGroupResult {
  std::vector<std::uint32_t> SuccessfulDgIds;
  std::vector<dvoutput::FailedIdStatus> FailedDgIds;
};

void to_json(ordered_json& j, const DeleteDriveGroupResult& r) {
  j = ordered_json{{"SuccessfulDgIds", dvoutput::JsonList(r.SuccessfulDgIds)},
                   {"FailedDgIds", dvoutput::JsonList(r.FailedDgIds)}};
}

struct Options {
  common::IdList ids;
};

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  const Result<common::IdList> ids = common::ExpandRangeIdListArgs(args, 0, kMdDgId);
  if (!ids.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified DG ID incorrect: {}", ids.error->message()));
  o.ids = ids.value;
  return std::nullopt;
}

void PrintDeleteDriveGroupResult(cli::Command& cmd, const DeleteDriveGroupResult& r) {
  dvoutput::PrintIdResults(cmd, r.SuccessfulDgIds, r.FailedDgIds,
                           [](std::uint32_t id) { return "DG" + std::to_string(id); });
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  dvapi::DriveGroupDeleteRequest request;
  std::vector<std::uint32_t> md_ids;
  for (std::uint32_t id : o.ids) {
    if (id < kMdDgId)
      request.add_dg_ids(id);
    else
      md_ids.push_back(id);
  }
  dvapi::DriveGroupDeleteReply reply;
  if (request.dg_ids_size() > 0) {
    const auto client = dvutils::ConnectForRun(cmd);
    if (!client.ok()) return client.error;
    const grpc::Status status = client.value->DriveGroupDelete(
        api::CallContext(api::CallDeadline()).get(), request, &reply);
    if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  }
  for (std::uint32_t id : md_ids) {
    if (const MaybeError err = mdutil::DeleteMdDriveGroup(id)) {
      const dvoutput::CodeMessage cm = dvoutput::ExtractCodeMessage(err);
      dvapi::FailedIDStatus* failed = reply.add_failed_dgs();
      failed->set_id(id);
      failed->set_code(cm.code);
      failed->set_error_message(cm.message);
    }
  }
  MaybeError error;
  if (reply.failed_dgs_size() > 0) error = dvoutput::CommandPartialError("Failed to delete some DGs.");
  const DeleteDriveGroupResult result{api::FilterFailedIds(o.ids, reply.failed_dgs()),
                                      dvoutput::FailedIds(reply.failed_dgs())};
  dvoutput::OutputCommandResult(cmd, error, result, PrintDeleteDriveGroupResult);
  return error;
}

common::Completion Complete(const cli::Args& args, const std::string& typed) {
  return RemainingIds(api::GetExistDGIDs(), args, typed);
}

}  // namespace

std::unique_ptr<cli::Command> DeleteDriveGroupCommand() {
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("drive_group <DG_ID>...", "dg", "Delete a drive group",
                         "  # Delete DG0\n    dravoctl delete drive_group 0\n\n"
                         "  # Delete DG0,1,2 and 5\n    dravoctl delete drive_group 0-2 5");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
