// The `list` verb and its nouns: NVMe drives that can become physical drives, physical
// drives, drive groups and virtual drives (the server's beside the local md group's), and
// the event log.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddListCommand(cli::Command& root);

std::unique_ptr<cli::Command> ListNVMeDriveCommand();
std::unique_ptr<cli::Command> ListPhysicalDriveCommand();
std::unique_ptr<cli::Command> ListDriveGroupCommand();
std::unique_ptr<cli::Command> ListVirtualDriveCommand();
std::unique_ptr<cli::Command> ListEventCommand();

}  // namespace dravoctl::subcmd
