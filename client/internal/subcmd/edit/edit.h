// The `edit` verb: one setting of a drive group or of several physical drives (one request
// per drive), and SED keys for the server's key store, typed at a hidden prompt or read
// from a key file.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddEditCommand(cli::Command& root);

std::unique_ptr<cli::Command> EditDriveGroupCommand();
std::unique_ptr<cli::Command> EditPhysicalDriveCommand();
std::unique_ptr<cli::Command> EditConfigCommand();

}  // namespace dravoctl::subcmd
