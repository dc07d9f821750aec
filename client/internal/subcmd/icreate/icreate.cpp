/*
 * Builds the `icreate` verb and hangs it on the root command, with one noun each for physical
 * drives, drive groups and virtual drives. It also provides RefuseArguments, the shared argument
 * check that the nouns call before they run.
 */
#include "client/internal/subcmd/icreate/icreate.h"

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/pkg/common/arg_checks.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # Create physical drive
    dravoctl icreate physical_drive

  # Create a drive group.
    dravoctl icreate drive_group

  # Create a virtual drive.
    dravoctl icreate virtual_drive)";

}  // namespace

// Prints the refusal itself, so a noun's pre-run can return the result as it is.
MaybeError RefuseArguments(cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::NoArgs(args); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  return std::nullopt;
}

void AddICreateCommand(cli::Command& root) {
  auto icreate = std::make_unique<cli::Command>("icreate");
  icreate->aliases = {"ic", "icre", "icrt"};
  icreate->short_help = "Create a RAID component in interactive mode";
  icreate->long_help = "Create a RAID component in interactive mode.";
  icreate->example = kExample;
  // Set on the verb, so the nouns need not name it themselves.
  icreate->persistent_pre_run = dvutils::CommonCheck;
  icreate->AddCommand(ICreatePhysicalDriveCommand());
  icreate->AddCommand(ICreateDriveGroupCommand());
  icreate->AddCommand(ICreateVirtualDriveCommand());
  // Ownership moves to the root, so the nouns are added before this.
  root.AddCommand(std::move(icreate));
}

}  // namespace dravoctl::subcmd
