// What every noun of a verb is built from: its texts, and hooks bound to the record of its
// parsed values (pre-run fills the record, run reads it).
#pragma once

#include <memory>
#include <string>

#include "client/internal/cli/command.h"

namespace dravoctl::subcmd {

// The long help is the short help with a final ".".
inline std::unique_ptr<cli::Command> NounCommand(const std::string& use, const std::string& alias,
                                                 const std::string& short_help,
                                                 const std::string& example) {
  auto command = std::make_unique<cli::Command>(use);
  command->aliases = {alias};
  command->short_help = short_help;
  command->long_help = short_help + ".";
  command->example = example;
  return command;
}

template <class Options>
void BindHooks(cli::Command& command, std::shared_ptr<Options> options,
               MaybeError (*pre_run)(Options&, cli::Command&, const cli::Args&),
               MaybeError (*run)(const Options&, cli::Command&),
               common::Completion (*complete)(const cli::Args&, const std::string&) = nullptr) {
  command.pre_run = [options, pre_run](cli::Command& c, const cli::Args& args) {
    return pre_run(*options, c, args);
  };
  command.run = [options, run](cli::Command& c, const cli::Args&) { return run(*options, c); };
  if (!complete) return;  // the shell's own completion
  command.completion = [complete](cli::Command&, const cli::Args& args, const std::string& typed) {
    return complete(args, typed);
  };
}

// The `config <config_name>` noun of a verb, on a record of its own; its long help is its
// short help as written.
template <class Options>
std::unique_ptr<cli::Command> ConfigNounCommand(
    const std::string& short_help, const std::string& example,
    MaybeError (*pre_run)(Options&, cli::Command&, const cli::Args&),
    MaybeError (*run)(const Options&, cli::Command&)) {
  auto command = NounCommand("config <config_name>", "conf", short_help, example);
  command->long_help = short_help;
  BindHooks(*command, std::make_shared<Options>(), pre_run, run);
  return command;
}

}  // namespace dravoctl::subcmd
