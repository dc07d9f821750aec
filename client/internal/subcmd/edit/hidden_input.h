// One line typed at the terminal without echo. Echo comes back on every way out: after the
// line, on a read error, and when a signal (Ctrl-C) ends the process meanwhile.
#pragma once

#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd {

// Writes the prompt on standard error once echo is off, so nothing typed after it shows.
// Standard input must be a terminal; the line comes without its line end.
Result<std::string> ReadHiddenLine(const std::string& prompt);

}  // namespace dravoctl::subcmd
