// Runs the server program in its version mode, with its standard output and standard
// error collected in one buffer.
#pragma once

#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd {

// The whole output of "<program> -v"; an error when it cannot start or ends non-zero.
Result<std::string> RunServerVersion(const std::string& program);

}  // namespace dravoctl::subcmd
