// `delete virtual_drive <DG_ID> <VD_ID>...`: highest id first, since the server removes
// only the highest virtual drive of a group at any time.
#include <algorithm>

#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/failed_ids.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/delete/id_completion.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Groups from this id on are refused in PreRun, before any connection is made.
constexpr std::int64_t kFirstMdDgId = 4;

struct DeleteVirtualDriveResult {
  std::uint32_t DgId = 0;
  std::vector<std::uint32_t> SuccessfulVdIds;
  std::vector<dvoutput::FailedIdStatus> FailedVdIds;
};

// The JSON library finds this overload through the namespace of its argument, so it has to stay in
// the same namespace as the struct.
void to_json(ordered_json& j, const DeleteVirtualDriveResult& r) {
  j = ordered_json{{"DgId", r.DgId},
                   {"SuccessfulVdIds", dvoutput::JsonList(r.SuccessfulVdIds)},
                   {"FailedVdIds", dvoutput::JsonList(r.FailedVdIds)}};
}

struct Options {
  bool force = false;
  std::uint32_t dg_id = 0;
  std::vector<std::uint32_t> vd_ids;  // highest first
};

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 2); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  // The group is parsed as a single number, not as a range, because the request has room for one
  // group only.
  const Result<std::int64_t> dg = common::ParseSigned(args[0], 10, 4);
  if (!dg.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.error->message()));
  if (dg.value >= kFirstMdDgId)
    return dvoutput::OutputFailure(
        cmd, dvoutput::GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
  // The first argument is the group and is left out here; MinArgs above guarantees that at least
  // one id follows it.
  const Result<std::vector<std::uint32_t>> vds =
      common::ParseRangedStr2Uint32(cli::Args(args.begin() + 1, args.end()));
  if (!vds.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified VD ID in incorrect format: {}", vds.error->message()));
  o.dg_id = static_cast<std::uint32_t>(dg.value);
  o.vd_ids = vds.value;
  // Sorts downwards whatever order was typed: `0-2 5` becomes 5, 2, 1, 0. In ascending order the
  // server would meet VD0 while higher drives still exist.
  std::sort(o.vd_ids.begin(), o.vd_ids.end(), std::greater<>());
  return std::nullopt;
}

void PrintDeleteVirtualDriveResult(cli::Command& cmd, const DeleteVirtualDriveResult& r) {
  dvoutput::PrintIdResults(cmd, r.SuccessfulVdIds, r.FailedVdIds, [&r](std::uint32_t id) {
    return "DG" + std::to_string(r.DgId) + "/VD" + std::to_string(id);
  });
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(o.dg_id);
  // A repeated field keeps the order of insertion, so the server receives the ids highest first.
  for (std::uint32_t id : o.vd_ids) request.add_vd_ids(id);
  request.set_force(o.force);
  dvapi::VirtualDriveDeleteReply reply;
  const grpc::Status status = client.value->VirtualDriveDelete(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  MaybeError error;
  // The call succeeded but some ids did not. The error is set and the result is still printed, so
  // the user sees which drives are gone.
  if (reply.failed_vds_size() > 0) error = dvoutput::CommandPartialError("Failed to delete some VDs.");
  const DeleteVirtualDriveResult result{o.dg_id, api::FilterFailedIds(o.vd_ids, reply.failed_vds()),
                                        dvoutput::FailedIds(reply.failed_vds())};
  // One result object serves both forms of output: to_json for the record and the print function
  // for the page.
  dvoutput::OutputCommandResult(cmd, error, result, PrintDeleteVirtualDriveResult);
  return error;
}

// The group first, then its virtual drives.
common::Completion Complete(const cli::Args& args, const std::string& typed) {
  // Needed at both stages: as the candidates for the first argument, and to check that argument
  // once it has been typed.
  const std::vector<std::string> groups = api::GetExistDGIDs();
  if (args.empty()) return {common::GetAllMatchedPrefix(groups, typed), common::kCompNoFileComp};
  // Also guards the std::stoul below, which throws on text that does not start with a number: only
  // text equal to a listed group gets that far.
  if (std::find(groups.begin(), groups.end(), args[0]) == groups.end())
    return {{}, common::kCompNoSpace};
  // Skips the group, so that a drive with the same number as the group is not taken for one
  // already typed.
  return RemainingIds(api::GetExistVDIDs(std::uint32_t(std::stoul(args[0]))),
                      cli::Args(args.begin() + 1, args.end()), typed);
}

}  // namespace

// Built by hand rather than through IdDeleteCommand, since it adds a flag and its completion
// depends on which argument is being typed.
std::unique_ptr<cli::Command> DeleteVirtualDriveCommand() {
  auto options = std::make_shared<Options>();
  auto cmd = NounCommand("virtual_drive <DG_ID> <VD_ID>...", "vd", "Delete a virtual drive",
                         "  # Delete VD0 in DG0\n    dravoctl delete virtual_drive 0 0\n\n"
                         "  # Delete VD0,1,2 and 5 in DG0\n    dravoctl delete virtual_drive 0 0-2 5");
  cmd->long_help = cmd->short_help;
  // The parser writes through this pointer into the same object that BindHooks receives, which is
  // how PreRun and Run come to see the flag.
  cmd->Flags().Bool(&options->force, "force", 'f', false, "Delete VD forcibly");
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
