// `icreate virtual_drive`
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/icreate/icreate.h"
#include "client/internal/subcmd/icreate/steps.h"
#include "client/internal/subcmd/noun_command.h"

namespace dravoctl::subcmd {

namespace {

// Must match the block size used for the menu line in steps.cpp, or the offered default size would
// disagree with the free space shown there.
constexpr std::uint64_t kBlockBytes = 4096;

// The command has no flags, but the hooks still take an options object.
struct VdOptions {};

MaybeError PreRun(VdOptions&, cli::Command& cmd, const cli::Args& args) { return RefuseArguments(cmd, args); }

// The chosen group supplies both the target id and the default size, so it has to be selected
// first. Nothing is created before the confirmation.
MaybeError Run(const VdOptions&, cli::Command& cmd) {
  const Result<std::shared_ptr<api::DravoAPIClient>> client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  icreate::Session session{*client.value, api::CallDeadline()};
  const Result<dvapi::DriveGroupAbstract> dg = icreate::SelectDriveGroup(session);
  // The message is passed as an argument and not as the format, so braces inside it are printed as
  // they are.
  if (!dg.ok()) return dvoutput::PrintSyntaxError(cmd, "{}", dg.error->message());
  const std::string in_dg = "in DG" + std::to_string(dg.value.dg_id());
  const Result<std::uint64_t> size = icreate::AskVirtualDriveSize(dg.value.free_block_num() * kBlockBytes);
  if (!size.ok()) return dvoutput::PrintCommandResult(cmd, size.error, in_dg);
  const Result<bool> yes = icreate::VirtualDriveCreateConfirm();
  // A failed prompt ends like a no, since its error has already been printed by the confirmation
  // step.
  if (!yes.ok() || !yes.value) return dvoutput::PrintOperationCanceled(cmd, "operation canceled");
  dvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(dg.value.dg_id());
  // The size is sent in bytes, not in blocks.
  request.set_size(size.value);
  dvapi::VirtualDriveCreateReply reply;
  const grpc::Status status =
      client.value->VirtualDriveCreate(api::CallContext(session.deadline).get(), request, &reply);
  if (!status.ok()) return dvoutput::PrintCommandResult(cmd, api::StatusError(status), in_dg);
  return dvoutput::PrintCommandResult(cmd, std::nullopt,
                                      "VD" + std::to_string(reply.vd_id()) + " " + in_dg);
}

}  // namespace

std::unique_ptr<cli::Command> ICreateVirtualDriveCommand() {
  auto cmd = NounCommand("virtual_drive", "vd", "Create a virtual drive with interactive mode", "");
  cmd->long_help = cmd->short_help;
  BindHooks(*cmd, std::make_shared<VdOptions>(), PreRun, Run);
  return cmd;
}

}  // namespace dravoctl::subcmd
