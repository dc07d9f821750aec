// Runs a command tree on the program's arguments (see command.h for the order of steps).
//
//   cli::Outcome outcome = cli::Execute(root, {"create", "pd", "nqn.x"});
//   if (outcome.error) ...  // outcome.command is the command that ran or failed
#pragma once

#include "client/internal/cli/command.h"

namespace dravoctl::cli {

struct Outcome {
  Command* command = nullptr;  // the deepest command the leading words named
  MaybeError error;
};

// The command the leading words name and the words left for it (flags and arguments).
struct Found {
  Command* command;
  Args rest;
};
Found Find(Command& root, const Args& args);

// Parses `args` as flags of `command`; what is left are its positional arguments.
Result<Args> ParseFlags(Command& command, const Args& args, FlagError* refusal);

Outcome Execute(Command& root, const Args& args);

}  // namespace dravoctl::cli
