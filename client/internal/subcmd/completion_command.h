// `dravoctl completion [bash|zsh|fish]`: writes the shell's completion script.
#pragma once

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddCompletionCommand(cli::Command& root);

}  // namespace dravoctl::subcmd
