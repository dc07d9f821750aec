// `delete drive_group <DG_ID>...`: the server's groups in one request, the md group (4)
// from the local md configuration.
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/mdutil/md_config.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/delete/id_delete.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {

// Serves twice: as the upper bound of the ids PreRun accepts, and as the line in Run between the
// server's groups and the local one. Changing it moves both.
constexpr std::uint32_t kMdDgId = 4;
constexpr IdDeleteNames kNames{"DG", "SuccessfulDgIds", "FailedDgIds", "Failed to delete some DGs."};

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
  // Stored only after the whole list has parsed, so Run never sees part of a bad list.
  o.ids = ids.value;
  return std::nullopt;
}

MaybeError Run(const Options& o, cli::Command& cmd) {
  dvapi::DriveGroupDeleteRequest request;
  std::vector<std::uint32_t> md_ids;
  for (std::uint32_t id : o.ids) {
    // Splits the ids by who deletes them: for `3-4`, 3 goes into the server request and 4 into
    // md_ids.
    if (id < kMdDgId)
      request.add_dg_ids(id);
    else
      md_ids.push_back(id);
  }
  dvapi::DriveGroupDeleteReply reply;
  // With no server id there is nothing to send, so deleting group 4 alone makes no connection in
  // this function.
  if (request.dg_ids_size() > 0) {
    const auto client = dvutils::ConnectForRun(cmd);
    if (!client.ok()) return client.error;
    const grpc::Status status = client.value->DriveGroupDelete(
        api::CallContext(api::CallDeadline()).get(), request, &reply);
    // A call that fails as a whole returns here, before any md group is touched. Failures of
    // single ids arrive in the reply instead and do not stop the local deletes below.
    if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  }
  for (std::uint32_t id : md_ids) {
    if (const MaybeError err = mdutil::DeleteMdDriveGroup(id)) {
      const dvoutput::CodeMessage cm = dvoutput::ExtractCodeMessage(err);
      // A local failure is added to the server's reply as one more record, so both kinds reach the
      // output through the same list.
      dvapi::FailedIDStatus* failed = reply.add_failed_dgs();
      failed->set_id(id);
      failed->set_code(cm.code);
      failed->set_error_message(cm.message);
    }
  }
  // Gets all requested ids, server and md alike, because the successful ones are worked out by
  // taking the failed ones away.
  return OutputIdDeleteResult(cmd, kNames, o.ids, reply.failed_dgs());
}

}  // namespace

std::unique_ptr<cli::Command> DeleteDriveGroupCommand() {
  return IdDeleteCommand("drive_group <DG_ID>...", "dg", "Delete a drive group",
                         "  # Delete DG0\n    dravoctl delete drive_group 0\n\n"
                         "  # Delete DG0,1,2 and 5\n    dravoctl delete drive_group 0-2 5",
                         PreRun, Run, api::GetExistDGIDs);
}

}  // namespace dravoctl::subcmd
