#include "client/internal/subcmd/root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/internal/cli/completion.h"
#include "client/internal/cli/execute.h"
#include "client/internal/cli/settings.h"
#include "client/internal/dvapi/connection.h"
#include "client/internal/dvlog/logger.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/subcmd/cc/cc.h"
#include "client/internal/subcmd/completion_command.h"
#include "client/internal/subcmd/create/create.h"
#include "client/internal/subcmd/delete/delete.h"
#include "client/internal/subcmd/describe/describe.h"
#include "client/internal/subcmd/edit/edit.h"
#include "client/internal/subcmd/icreate/icreate.h"
#include "client/internal/subcmd/list/list.h"
#include "client/internal/subcmd/replace/replace.h"
#include "client/internal/subcmd/restore/restore.h"
#include "client/internal/subcmd/update/update.h"
#include "client/internal/subcmd/version/version.h"
#include "client/pkg/common/printable_text.h"

#ifndef DRAVOCTL_BUILD_MODE
#define DRAVOCTL_BUILD_MODE "release"
#endif

namespace dravoctl::subcmd {

namespace {

constexpr char kBuildMode[] = DRAVOCTL_BUILD_MODE;
constexpr std::int32_t kDefaultPort = 50056;

constexpr char kRootLongHelp[] = R"(Welcome to Ostrevo Management Tool

Example: create a RAID5 virtual drive from three NVMe drives
  # 1. Create physical drives from the NVMe drives
  dravoctl icreate pd
  # 2. Create a RAID5 drive group from PD0, PD1 and PD2
  dravoctl create dg RAID5 0-2
  # 3. Create a virtual drive on all the free space of DG0
  dravoctl create vd 0
  # 4. List the virtual drives
  dravoctl list vd)";

GlobalFlags& MutableGlobals() {
  static GlobalFlags globals;
  return globals;
}

cli::Args& ProgramArgs() {
  static cli::Args argv;
  return argv;
}

MaybeError ShowRootHelp(cli::Command& command, const cli::Args& args) {
  if (args.empty()) std::fputs(command.HelpText().c_str(), stdout);
  return std::nullopt;
}

// The program's words, each that equals one of `secrets` as "***" (a flag's value that
// happens to equal a key is hidden too; the text would give the key away), control
// characters escaped so that the command stays one line of the log.
std::string LoggedLine(const cli::Args& words, const cli::Args& secrets) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool secret = i > 0 && std::find(secrets.begin(), secrets.end(), words[i]) != secrets.end();
    line += (line.empty() ? "" : " ") + (secret ? std::string("***") : common::LoggedText(words[i]));
  }
  return line;
}

// The parse stops at a refused flag, so a --format after it is read here: the refusal is
// shown as the line asks (--format json: its JSON record alone on standard output).
void ApplyFormatAfterRefusal(const cli::Command& command) {
  const cli::Args& words = ProgramArgs();
  cli::Flag* format = command.LookupFlag("format");
  for (size_t i = 1; format && i < words.size() && words[i] != "--"; ++i) {
    if (words[i] == "--format" && i + 1 < words.size()) format->Set(words[++i]);
    else if (words[i].starts_with("--format=")) format->Set(words[i].substr(9));
  }
}

void ApplyLogLevels() {
  const GlobalFlags& g = MutableGlobals();
  dvlog::SetConsoleLevel(g.verbosity ? spdlog::level::debug : spdlog::level::info);
  const bool debug_file = g.verbosity || std::string_view(kBuildMode) == "debug";
  dvlog::SetFileLevel(debug_file ? spdlog::level::debug : spdlog::level::info);
}

}  // namespace

const GlobalFlags& Globals() { return MutableGlobals(); }

cli::Command& RootCommand() {
  static cli::Command* root = [] {
    auto* command = new cli::Command("dravoctl");  // lives as long as the process
    RegisterSubcommands(*command);
    return command;
  }();
  return *root;
}

void RegisterSubcommands(cli::Command& root) {
  root.long_help = kRootLongHelp;
  root.persistent_pre_run = ApplyGlobalFlags;
  root.completion_pre_run = ApplyCompletedLineFlags;
  root.run = ShowRootHelp;
  root.flag_error_hook = FlagParseError;

  // The verbs in the order of the command table.
  AddCreateCommand(root);
  AddICreateCommand(root);
  AddListCommand(root);
  AddVersionCommand(root);
  AddDescribeCommand(root);
  AddDeleteCommand(root);
  AddEditCommand(root);
  AddReplaceCommand(root);
  AddCompletionCommand(root);
  AddUpdateCommand(root);
  AddRestoreCommand(root);
  AddSetCommand(root);
  AddStartCommand(root);
  AddStopCommand(root);
  AddTestCommand(root);
  cli::AddCompletionRequestCommands(root);

  GlobalFlags& g = MutableGlobals();
  cli::FlagSet& flags = root.PersistentFlags();
  flags.Bool(&g.verbosity, "verbosity", 0, false, "output verbosity");
  const cli::Flag& format =
      flags.String(&g.format, "format", 0, "default", "output format <default|json>");
  flags.Int32(&g.daemon_port, "daemon-port", 0, kDefaultPort, "DRAVO Daemon Port");
  cli::Settings::Global().BindFlag("format", &format);
}

bool CheckFirstArg(const cli::Command& root, const cli::Args& args) {
  if (args.empty() || root.FindChild(args[0])) return true;
  std::printf("Unknown command %s\n", args[0].c_str());
  std::fflush(stdout);
  std::fputs(root.UsageText().c_str(), stderr);
  return false;
}

void Execute(cli::Command& root, const cli::Args& argv) {
  ProgramArgs() = argv;
  const cli::Outcome outcome = cli::Execute(root, cli::Args(argv.begin() + 1, argv.end()));
  std::uint32_t code = dvoutput::ExtractCodeMessage(outcome.error).code;
  // A page that never reached its reader is no success (a full disk, a closed pipe).
  if (const MaybeError unwritten = dvoutput::FlushStandardOutput("standard output");
      unwritten && code == 0 && outcome.command) {
    if (!dvoutput::StdoutFailureShown()) dvoutput::PrintCommandResult(*outcome.command, unwritten, "");
    code = dvoutput::ExtractCodeMessage(unwritten).code;
  }
  if (code == dvoutput::kSyntax) {
    std::fflush(stdout);
    std::fputs(outcome.command->UsageText().c_str(), stderr);
  }
  ExitProcess(code);
}

MaybeError ApplyGlobalFlags(cli::Command& command, const cli::Args& args) {
  const GlobalFlags& g = Globals();
  ApplyLogLevels();
  const cli::Args secrets = command.secret_args ? command.secret_args(args) : cli::Args{};
  dvlog::FileInfof("{}", LoggedLine(ProgramArgs(), secrets));
  if (api::SetPort(g.daemon_port)) {
    dvoutput::PrintGeneralError(command, "Invalid DRAVO daemon port");
    ExitProcess(1);
  }
  return std::nullopt;
}

MaybeError ApplyCompletedLineFlags(cli::Command&, const cli::Args&) {
  ApplyLogLevels();
  return api::SetPort(Globals().daemon_port);
}

Error FlagParseError(cli::Command& command, const cli::FlagError& error) {
  std::string text = error.text;
  if (error.integer_conversion && error.flag && command.IsOwnFlag(error.flag))
    text = text.substr(0, text.find(':'));
  ApplyFormatAfterRefusal(command);
  dvoutput::OutputCommandResult(command, Error::Plain(text));
  return dvoutput::SyntaxError("{}", text);
}

void ExitProcess(std::uint32_t code) {
  dvlog::Free();
  std::fflush(stdout);
  std::fflush(stderr);
  // Not exit(): the RPC library's threads may still run, and its static objects must not
  // be torn down under them.
  std::_Exit(static_cast<int>(code));
}

}  // namespace dravoctl::subcmd
