// `version`: the versions of the client, the server and the storage driver; with the
// server stopped, the server program's own "-v" report. And the hidden `test`, the
// server's request counters.
#pragma once

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

void AddVersionCommand(cli::Command& root);
void AddTestCommand(cli::Command& root);

}  // namespace dravoctl::subcmd
