// The consistency-check verbs, each with the one noun consistency_check (cc): `set` the
// schedule, policy or excluded groups, `start` a manual task, `stop` the current task.
#pragma once

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddSetCommand(cli::Command& root);
void AddStartCommand(cli::Command& root);
void AddStopCommand(cli::Command& root);

}  // namespace dravoctl::subcmd
