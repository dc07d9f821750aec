// `icreate drive_group`
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/icreate/icreate.h"
#include "client/internal/subcmd/icreate/steps.h"
#include "client/internal/subcmd/noun_command.h"

namespace dravoctl::subcmd {

namespace {

// Holds nothing, because the answers are asked for in Run; it only fills the options place in
// BindHooks.
struct DgOptions {};

MaybeError PreRun(DgOptions&, cli::Command& cmd, const cli::Args& args) { return RefuseArguments(cmd, args); }

// Connects first, since the choice of drives works on the session. It then asks for the mode, the
// drives and a confirmation, and sends a single request at the end, so leaving at any question
// creates nothing.
MaybeError Run(const DgOptions&, cli::Command& cmd) {
  const Result<std::shared_ptr<api::DravoAPIClient>> client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  icreate::Session session{*client.value, api::CallDeadline()};
  const Result<dvapi::DriveGroupMode> mode = icreate::SelectRAIDMode();
  if (!mode.ok()) return dvoutput::PrintCommandResult(cmd, mode.error, "");
  const Result<std::vector<std::uint32_t>> ids = icreate::SelectPhysicalDrives(session);
  if (!ids.ok()) return dvoutput::PrintCommandResult(cmd, ids.error, "");
  const Result<bool> yes = icreate::DriveGroupCreateConfirm();
  // A prompt that fails counts as a no: both end as a canceled operation.
  if (!yes.ok() || !yes.value) return dvoutput::PrintOperationCanceled(cmd, "operation canceled");
  dvapi::DriveGroupCreateRequest request;
  for (std::uint32_t id : ids.value) request.add_pd_ids(id);
  request.set_mode(mode.value);
  dvapi::DriveGroupCreateReply reply;
  const grpc::Status status =
      client.value->DriveGroupCreate(api::CallContext(session.deadline).get(), request, &reply);
  if (!status.ok()) return dvoutput::PrintCommandResult(cmd, api::StatusError(status), "");
  // The server assigns the id, so the name comes from the reply: a dg_id of 2 is printed as "DG2".
  return dvoutput::PrintCommandResult(cmd, std::nullopt, "DG" + std::to_string(reply.dg_id()));
}

}  // namespace

std::unique_ptr<cli::Command> ICreateDriveGroupCommand() {
  auto cmd = NounCommand("drive_group", "dg", "Create a drive group with interactive mode", "");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, std::make_shared<DgOptions>(), PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
