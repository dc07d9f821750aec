// Runs a command line as a child process and collects its standard output.
#pragma once

#include <string>

// 0 when the child ran, whatever its exit status; -40 when the pipe or the
// process could not be created. Blocks until the child ends.
int os_exec(const std::string& command_line, std::string& output);
