/*
 * Builds the `update` verb and attaches it to the root. The verb has no run hook of its own: it
 * carries the shared CommonCheck pre-run and leaves the work to its subcommand.
 */
#include "client/internal/subcmd/update/update.h"

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

void AddUpdateCommand(cli::Command& root) {
  auto update = std::make_unique<cli::Command>("update");
  update->aliases = {"u", "up"};
  update->short_help = update->long_help = "Update system config";
  update->example =
      "  # Update systemd mount point dependency\n"
      "  dravoctl update mount_dependency";
  update->persistent_pre_run = dvutils::CommonCheck;
  update->AddCommand(UpdateMountDependencyCommand());
  root.AddCommand(std::move(update));
}

}  // namespace dravoctl::subcmd
