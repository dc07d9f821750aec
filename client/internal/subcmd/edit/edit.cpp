/*
 * Builds the `edit` verb and hangs it on the root command. The nouns for drive groups, physical
 * drives and configs come from their own factory functions, each with its hooks already bound, so
 * this code holds just the names, the help and the shared check.
 */
#include "client/internal/subcmd/edit/edit.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])
    dravoctl edit dg 0 rebuild_speed high

  # Manually mark PD0 state to offline
    dravoctl edit pd 0 marker offline

  # Manually mark PD0 a bad drive
    dravoctl edit pd 0 marker bad

  # Set PD0 as a global hostspare
    dravoctl edit pd 0 hotspare global

  # Set PD0 as the hotspare for DG0 and DG1
    dravoctl edit pd 0 hotspare 0,1

  # Import LED config
    dravoctl edit config led led.yaml)";

}  // namespace

void AddEditCommand(cli::Command& root) {
  auto edit = std::make_unique<cli::Command>("edit");
  edit->aliases = {"e"};
  edit->short_help = "Edit a DRAVO component settings";
  edit->long_help = "Edit a DRAVO component setting.";
  edit->example = kExample;
  // Set on the verb, so the nouns need not name it themselves.
  edit->persistent_pre_run = dvutils::CommonCheck;
  edit->AddCommand(EditDriveGroupCommand());
  edit->AddCommand(EditPhysicalDriveCommand());
  edit->AddCommand(EditConfigCommand());
  // Ownership moves to the root here, so edit must be complete by now and cannot be used
  // afterwards.
  root.AddCommand(std::move(edit));
}

}  // namespace dravoctl::subcmd
