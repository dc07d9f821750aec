// One command of the tree: its use line, help texts, flags, hooks and subcommands.
//
// Execute (execute.h) runs the deepest command the leading words name: it parses the
// command's flags (its own and the persistent flags of its ancestors), answers --help or a
// command without a run hook with the help text, then calls the positional-argument
// validator, the nearest persistent pre-run hook (from the command towards the root), the
// pre-run hook, the run hook and the nearest persistent post-run hook. The first error ends
// the sequence. Commands are built once at start-up and used from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/internal/cli/flag.h"
#include "client/pkg/common/completion_directive.h"
#include "client/pkg/common/error.h"

namespace dravoctl::cli {

class Command;
using Args = std::vector<std::string>;
// A hook or a validator: no value means it passed.
using Hook = std::function<MaybeError(Command&, const Args&)>;
// Candidates for the word being typed, given the positional arguments before it.
using CompletionHook =
    std::function<common::Completion(Command&, const Args&, const std::string& typed)>;
// Replaces a flag parse refusal by the error the command ends with.
using FlagErrorHook = std::function<Error(Command&, const FlagError&)>;

class Command {
 public:
  // Every command answers -h/--help.
  explicit Command(std::string use) : use(std::move(use)) {
    flags_.Bool(&help_, "help", 'h', false, "help for " + Name());
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;  // name and argument synopsis: "physical_drive <nqn or devpath>..."
  std::vector<std::string> aliases;
  std::string short_help, long_help, example;
  std::vector<std::string> valid_args;  // completion candidates for the first argument
  CompletionHook completion;
  Hook args_validator;
  Hook persistent_pre_run, pre_run, run, persistent_post_run;
  // The root's: run by a completion request once the flags of the line it completes are
  // parsed, so the candidates come from the system those flags name. An error answers none.
  Hook completion_pre_run;
  FlagErrorHook flag_error_hook;
  // The positional arguments that hold secrets (keys): the logged command line shows "***".
  std::function<Args(const Args&)> secret_args;
  bool hidden = false;
  bool disable_flag_parsing = false;  // every word reaches the hooks as an argument
  bool disable_flags_in_use_line = false;

  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* parent() const { return parent_; }
  Command& Root();

  std::string Name() const;
  bool HasAlias(const std::string& word) const;
  bool Runnable() const { return static_cast<bool>(run); }
  // The child named (or aliased) by the word, if any.
  Command* FindChild(const std::string& word) const;
  // "dravoctl create physical_drive".
  std::string CommandPath() const;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  // A flag visible on this command: its own, its own persistent ones, then its ancestors'.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  // The command's own flags (local and persistent), not those it inherits.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  bool IsOwnFlag(const Flag* flag) const;

  std::string UseLine() const;
  std::string UsageText() const;
  // Long help (else short help), a blank line, then the usage text.
  std::string HelpText() const;
  bool HelpRequested() const { return help_; }

 private:
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  FlagSet flags_;
  FlagSet persistent_flags_;
  bool help_ = false;  // --help of this command
};

}  // namespace dravoctl::cli
