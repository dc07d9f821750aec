// `delete physical_drive <PD_ID>...`: one request for all ids; the md boot drives (32, 33)
// go only with their group.
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/delete/id_delete.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {

// Both ends are inclusive. The last one is also the parser's upper bound, so 32 and 33 parse and
// then meet the specific refusal in PreRun rather than a format error.
constexpr std::uint32_t kFirstMdPdId = 32, kLastMdPdId = 33;
constexpr IdDeleteNames kNames{"PD", "SuccessfulPdIds", "FailedPdIds", "Failed to delete some PDs."};

struct Options {
  common::IdList ids;
};

MaybeError PreRun(Options& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 1); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  const Result<common::IdList> ids = common::ExpandRangeIdListArgs(args, 0, kLastMdPdId);
  if (!ids.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified PD ID in incorrect format: {}", ids.error->message()));
  // Collects every md drive before refusing, so the message names them all: `31-33` gives "32,33".
  // The command then stops as a whole, and drive 31 is not deleted either.
  std::string imported;
  for (std::uint32_t id : ids.value)
    if (id >= kFirstMdPdId) imported += (imported.empty() ? "" : ",") + std::to_string(id);
  if (!imported.empty())
    return dvoutput::OutputFailure(
        cmd, dvoutput::GeneralError(
                 "Cannot delete imported bootable PD: {}, please delete the DG directly.", imported));
  o.ids = ids.value;
  return std::nullopt;
}

// Sends what PreRun has checked; by then no id in the list is an md boot drive.
MaybeError Run(const Options& o, cli::Command& cmd) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::PhysicalDriveDeleteRequest request;
  for (std::uint32_t id : o.ids) request.add_pd_ids(id);
  // No flag of this command feeds these two fields, so each request carries false for both.
  request.set_replace(false);
  request.set_secure_erase(false);
  dvapi::PhysicalDriveDeleteReply reply;
  const grpc::Status status = client.value->PhysicalDriveDelete(
      api::CallContext(api::CallDeadline()).get(), request, &reply);
  // This covers a call that failed as a whole. When the call succeeds, single drives may still
  // have failed, and their records go to OutputIdDeleteResult below.
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  return OutputIdDeleteResult(cmd, kNames, o.ids, reply.failed_pds());
}

}  // namespace

std::unique_ptr<cli::Command> DeletePhysicalDriveCommand() {
  // The template deduces its Options type from PreRun and Run, so both must take the same struct.
  return IdDeleteCommand("physical_drive <PD_ID>...", "pd", "Delete a physical drive",
                         "  # Delete PD0\n    dravoctl delete physical_drive 0\n\n"
                         "  # Delete PD0, 1, 2 and 5\n    dravoctl delete physical_drive 0-2 5",
                         PreRun, Run, api::GetExistPDIDs);
}

}  // namespace dravoctl::subcmd
