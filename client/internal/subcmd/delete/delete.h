// The `delete` verb: drive groups (the md group through the local configuration), physical
// drives, virtual drives, the LED settings or SED keys, and old event-log entries.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddDeleteCommand(cli::Command& root);

std::unique_ptr<cli::Command> DeleteDriveGroupCommand();
std::unique_ptr<cli::Command> DeletePhysicalDriveCommand();
std::unique_ptr<cli::Command> DeleteVirtualDriveCommand();
std::unique_ptr<cli::Command> DeleteConfigCommand();
std::unique_ptr<cli::Command> DeleteEventCommand();

}  // namespace dravoctl::subcmd
