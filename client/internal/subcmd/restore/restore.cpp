/*
 * Builds the restore verb with its alias and help, and attaches the config subcommand beneath it.
 */
#include "client/internal/subcmd/restore/restore.h"

namespace dravoctl::subcmd {

void AddRestoreCommand(cli::Command& root) {
  auto restore = std::make_unique<cli::Command>("restore");
  restore->aliases = {"re"};
  restore->short_help = restore->long_help = "Restore a RAID component";
  restore->example =
      "  # Scan all NVMe and SCSI drives and restore latest dravo config\n"
      "    dravoctl restore config";
  restore->AddCommand(RestoreConfigCommand());
  // Ownership passes to the root here, so all setup must come before.
  root.AddCommand(std::move(restore));
}

}  // namespace dravoctl::subcmd
