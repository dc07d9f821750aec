/*
 * Assembles the `list` command with its aliases and help, attaches the noun commands built
 * elsewhere, and hands the whole tree to the root.
 */
#include "client/internal/subcmd/list/list.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kExample[] = R"(  # List all NVMe drives that can be created as PD.
  dravoctl list nvme_drive

  # List all physical drives.
  dravoctl list physical_drive

  # List all drive groups.
  dravoctl list drive_group

  # List all virtual drives.
  dravoctl list virtual_drive

  # List all event.
  dravoctl list event)";

}  // namespace

void AddListCommand(cli::Command& root) {
  auto list = std::make_unique<cli::Command>("list");
  list->aliases = {"l", "ls"};
  list->short_help = "List RAID component";
  list->long_help = "List RAID components.";
  list->example = kExample;
  // Set once on the parent instead of on each noun command.
  list->persistent_pre_run = dvutils::CommonCheck;
  list->AddCommand(ListNVMeDriveCommand());
  list->AddCommand(ListPhysicalDriveCommand());
  list->AddCommand(ListDriveGroupCommand());
  list->AddCommand(ListVirtualDriveCommand());
  list->AddCommand(ListEventCommand());
  // Ownership moves to the root here, so the nouns have to be attached before this line.
  root.AddCommand(std::move(list));
}

}  // namespace dravoctl::subcmd
