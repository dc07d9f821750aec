// The spine of dravoctl: the root command with its global flags, the check of the first
// argument, the run of the tree and the exit code.
//
//   dvlog::New();
//   cli::Command& root = subcmd::RootCommand();
//   if (subcmd::CheckFirstArg(root, args)) subcmd::Execute(root, argv);  // never returns
#pragma once

#include <cstdint>
#include <string>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

// The values of the global flags, written once by the parser.
struct GlobalFlags {
  bool verbosity = false;
  std::string format;
  std::int32_t daemon_port = 0;
};
const GlobalFlags& Globals();

// The tree, built by RegisterSubcommands at first use.
cli::Command& RootCommand();
// Adds the verbs in the order of the command table, the global flags, the flag-error hook
// and the "format" setting.
void RegisterSubcommands(cli::Command& root);

// True for no argument, a verb or alias, or a completion request; else "Unknown command %s"
// on standard output and the root usage on standard error.
bool CheckFirstArg(const cli::Command& root, const cli::Args& args);
// Runs the tree on argv[1..] (argv[0] is the program) and ends the process with the
// command's code; the usage of the failed command follows a syntax error (3).
[[noreturn]] void Execute(cli::Command& root, const cli::Args& argv);

// The root's persistent pre-run hook: log levels, the command line to the log file, the
// server port ("Invalid DRAVO daemon port" ends the process with code 1).
MaybeError ApplyGlobalFlags(cli::Command& command, const cli::Args& args);
// The root's completion pre-run: the log levels and the server port of the completed line
// (a port out of range is its error).
MaybeError ApplyCompletedLineFlags(cli::Command& command, const cli::Args& args);
// The root's flag-error hook: prints the refusal and ends the command with code 3.
Error FlagParseError(cli::Command& command, const cli::FlagError& error);

// Flushes the log and the standard streams and ends the process with `code`.
[[noreturn]] void ExitProcess(std::uint32_t code);

}  // namespace dravoctl::subcmd
