// The `restore` verb: `restore config` brings a lost dravo.conf back from the copies the
// server keeps on its drives. It runs while the server is stopped.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddRestoreCommand(cli::Command& root);

std::unique_ptr<cli::Command> RestoreConfigCommand();

}  // namespace dravoctl::subcmd
