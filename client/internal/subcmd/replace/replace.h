// The `replace` verb: a member drive of a drive group swapped for a new device.
#pragma once

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddReplaceCommand(cli::Command& root);

}  // namespace dravoctl::subcmd
