// Runs a Linux program found on PATH with its standard output captured. The arguments go to
// the program as they are, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::common {

struct ProgramOutput {
  int exit_code = 0;
  std::string output;  // standard output
};

// A program that cannot be started is an error; one that ends with a non-zero code is not.
Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv);

}  // namespace dravoctl::common
