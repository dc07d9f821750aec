// `icreate physical_drive [--numa-node N] [--dblfwd]`
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/icreate/icreate.h"
#include "client/internal/subcmd/icreate/steps.h"
#include "client/internal/subcmd/noun_command.h"

namespace dravoctl::subcmd {

namespace {

struct PdOptions {
  bool dblfwd = false;
  // The default of -1 reaches SelectNVMeDrives unchanged, where it turns the node filter off.
  std::int32_t numa_node = -1;
};

MaybeError PreRun(PdOptions&, cli::Command& cmd, const cli::Args& args) { return RefuseArguments(cmd, args); }

// Selection and confirmation come first, so a refusal or cancel sends no create request. The
// chosen drives then go out in one request, and the reply carries one result for each drive it
// reports on.
MaybeError Run(const PdOptions& o, cli::Command& cmd) {
  const Result<std::shared_ptr<api::DravoAPIClient>> client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  // Session holds only a reference to the client, so the shared pointer above must outlive it. The
  // one deadline value taken here serves both the list call and the create call.
  icreate::Session session{*client.value, api::CallDeadline()};
  const Result<std::vector<std::string>> nqns = icreate::SelectNVMeDrives(session, o.numa_node);
  if (!nqns.ok()) return dvoutput::PrintCommandResult(cmd, nqns.error, "");
  // Choosing no drive ends like answering no.
  if (nqns.value.empty()) return dvoutput::PrintOperationCanceled(cmd, "operation canceled");
  const Result<bool> yes = icreate::PhysicalDriveCreateConfirm();
  if (!yes.ok()) return dvoutput::PrintCommandResult(cmd, yes.error, "");
  if (!yes.value) return dvoutput::PrintOperationCanceled(cmd, "operation canceled");
  dvapi::PhysicalDriveCreateRequest request;
  for (const std::string& nqn : nqns.value) request.add_nvme_devs(nqn);
  request.set_door_bell_forward(o.dblfwd);
  dvapi::PhysicalDriveCreateReply reply;
  const grpc::Status status =
      client.value->PhysicalDriveCreate(api::CallContext(session.deadline).get(), request, &reply);
  if (!status.ok()) return dvoutput::PrintCommandResult(cmd, api::StatusError(status), "");
  // One drive can fail while others succeed. With three results where the second has a nonzero
  // code, the output is a PD line, an error line with that drive's guid, another PD line, and then
  // the partial error below.
  bool any_failed = false;
  for (const dvapi::PhysicalDriveCreateResult& pd : reply.pds()) {
    if (pd.code() != 0) {
      any_failed = true;
      dvoutput::PrintCommandResult(cmd, Error::Status(std::uint32_t(pd.code()), pd.error_message()),
                                   pd.guid());
    } else {
      dvoutput::PrintCommandResult(cmd, std::nullopt,
                                   "PD" + std::to_string(pd.pd_id()) + " (" + pd.guid() + ")");
    }
  }
  // The result lines are already out, so full success adds nothing more.
  if (!any_failed) return std::nullopt;
  return dvoutput::PrintCommandResult(cmd, dvoutput::CommandPartialError("Failed to create some PDs"), "");
}

}  // namespace

std::unique_ptr<cli::Command> ICreatePhysicalDriveCommand() {
  auto options = std::make_shared<PdOptions>();
  auto cmd = NounCommand("physical_drive", "pd", "Create physical drives with interactive mode", "");
  cmd->long_help = cmd->short_help;
  cmd->Flags().Bool(&options->dblfwd, "dblfwd", 'f', false, "Door Bell Forwarding");
  cmd->Flags().Int32(&options->numa_node, "numa-node", 'n', -1, "Filter available NVMe drives by NUMA node");
  // The flags write into the same options object that is handed to the hooks, so Run sees the
  // parsed values.
  BindHooks(*cmd, options, PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
