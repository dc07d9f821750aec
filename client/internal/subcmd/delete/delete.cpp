/*
 * Assembles the `delete` verb from the commands its noun factories return and hands it to the root
 * command. Each factory binds its own hooks, so this code only sets the verb's texts, its aliases
 * and the check the nouns share.
 */
#include "client/internal/subcmd/delete/delete.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # Delete a physical drive.
    dravoctl delete physical_drive <PD_ID>

  # Delete a drive group.
    dravoctl delete drive_group <DG_ID>

  # Delete a virtual drive.
    dravoctl delete virtual_drive <DG_ID> <VD_ID>...

  # Delete LED config
    dravoctl delete config led

  # Delete Event
    dravoctl delete event [flags])";

}  // namespace

void AddDeleteCommand(cli::Command& root) {
  auto del = std::make_unique<cli::Command>("delete");
  del->aliases = {"d", "del"};
  del->short_help = "Delete DRAVO component";
  del->long_help = "Delete RAID component.";
  del->example = kExample;
  del->persistent_pre_run = dvutils::CommonCheck;
  del->AddCommand(DeleteDriveGroupCommand());
  del->AddCommand(DeletePhysicalDriveCommand());
  del->AddCommand(DeleteVirtualDriveCommand());
  del->AddCommand(DeleteConfigCommand());
  del->AddCommand(DeleteEventCommand());
  // The move leaves `del` null, so the nouns have to be added before this line.
  root.AddCommand(std::move(del));
}

}  // namespace dravoctl::subcmd
