// The `create` verb and its nouns: physical drives from NVMe or SCSI devices, drive groups
// from physical drives, virtual drives on drive groups.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddCreateCommand(cli::Command& root);

std::unique_ptr<cli::Command> CreatePhysicalDriveCommand();
std::unique_ptr<cli::Command> CreateDriveGroupCommand();
std::unique_ptr<cli::Command> CreateVirtualDriveCommand();

}  // namespace dravoctl::subcmd
