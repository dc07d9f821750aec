/*
 * Adds the completion command, which prints a script for bash, zsh or fish to standard output.
 * OneShell vets the arguments before WriteScript runs, and WriteScript relies on that: it reads
 * args[0] without a size check and takes whatever is not bash or zsh as fish. The accepted names
 * come from the command's valid_args, set in AddCompletionCommand, so a shell added there needs a
 * branch in WriteScript as well.
 */
#include "client/internal/subcmd/completion_command.h"

#include <algorithm>
#include <cstdio>

#include "client/internal/cli/completion.h"
#include "client/internal/dvoutput/command_result.h"

namespace dravoctl::subcmd {

namespace {

constexpr char kLongHelp[] = R"(To load completions:

Bash:

  $ source <(yourprogram completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram
  # macOS:
  $ yourprogram completion bash > /usr/local/etc/bash_completion.d/yourprogram

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ yourprogram completion zsh > "${fpath[1]}/_yourprogram"

  # You will need to start a new shell for this setup to take effect.

fish:

  $ yourprogram completion fish | source

  # To load completions for each session, execute once:
  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish
)";

// Exactly one argument, one of the shells: a refusal carries no status code (exit 2) and is
// told in the result line.
MaybeError OneShell(cli::Command& command, const cli::Args& args) {
  if (args.size() != 1)
    return dvoutput::OutputFailure(
        command, Error::Plain("accepts 1 arg(s), received " + std::to_string(args.size())));
  const auto& shells = command.valid_args;
  // The match is exact, so "Bash" is refused.
  if (std::find(shells.begin(), shells.end(), args[0]) == shells.end())
    return dvoutput::OutputFailure(command, Error::Plain("invalid argument \"" + args[0] +
                                                         "\" for \"" + command.CommandPath() + "\""));
  return std::nullopt;
}

MaybeError WriteScript(cli::Command& command, const cli::Args& args) {
  // The script is built from the root, not from this command, so that it can cover the whole
  // command tree.
  const cli::Command& root = command.Root();
  const std::string script = args[0] == "bash"  ? cli::BashCompletionScript(root)
                             : args[0] == "zsh" ? cli::ZshCompletionScript(root)
                                                : cli::FishCompletionScript(root, true);
  // fputs writes the text as it is: a percent sign in the script is not read as a format, and no
  // newline is added.
  std::fputs(script.c_str(), stdout);
  return std::nullopt;
}

}  // namespace

void AddCompletionCommand(cli::Command& root) {
  auto command = std::make_unique<cli::Command>("completion [bash|zsh|fish]");
  command->short_help = "Generate completion script";
  command->long_help = kLongHelp;
  command->valid_args = {"bash", "zsh", "fish"};
  command->disable_flags_in_use_line = true;
  command->args_validator = OneShell;
  command->run = WriteScript;
  root.AddCommand(std::move(command));
}

}  // namespace dravoctl::subcmd
