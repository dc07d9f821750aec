/*
 * Turns the program's arguments into a run of one command. Find walks down the tree and removes
 * the command names, ParseFlags stores flag values in their bound variables and keeps the
 * positional arguments, and Execute then calls the hooks in a fixed order until one fails. Find
 * must skip flag values while it looks for names, so it needs each command's flags before anything
 * is parsed.
 */
#include "client/internal/cli/execute.h"

#include <algorithm>
#include <cstdio>

namespace dravoctl::cli {

namespace {

// The index of the first word that is neither a flag nor a flag's value, or args.size().
size_t FirstWord(const Command& command, const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" all words are arguments, so none of them can name a command.
    if (a == "--") return args.size();
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.find('=') != std::string::npos) continue;
    const Flag* flag = a[1] == '-'     ? command.LookupFlag(a.substr(2))
                       : a.size() == 2 ? command.LookupShorthand(a[1])
                                       : nullptr;
    // Skips the value too: in {"-n", "5", "create"}, with -n taking a value, the result is 2, not
    // 1.
    if (flag && flag->takes_value()) ++i;
  }
  return args.size();
}

// The nearest hook on the way up to the root words the error, but it is given the command that
// failed, not the one that owns the hook.
MaybeError FlagErrorFor(Command& command, const FlagError& refusal) {
  for (Command* c = &command; c; c = c->parent())
    if (c->flag_error_hook) return c->flag_error_hook(command, refusal);
  return Error::Plain(refusal.text);
}

// Just one hook is found, so a command's own hook replaces its parent's instead of adding to it.
template <class Member>
const Hook* Nearest(Command& command, Member member) {
  for (Command* c = &command; c; c = c->parent())
    if (c->*member) return &(c->*member);
  return nullptr;
}

// One "-abc" word: bool shorthands in a row, the last may take the rest or the next word.
std::optional<FlagError> ParseShorthands(Command& command, const Args& args, size_t& i) {
  // With a bool q and a valued n, "-qn5" sets q to true and n to "5"; "-n=5" drops the "=".
  // Shorthands set before a refusal stay set.
  const std::string& word = args[i];
  for (size_t j = 1; j < word.size(); ++j) {
    Flag* flag = command.LookupShorthand(word[j]);
    if (!flag)
      return FlagError{"unknown shorthand flag: '" + std::string(1, word[j]) + "' in " + word};
    if (j + 1 < word.size() && word[j + 1] == '=') return flag->Set(word.substr(j + 2));
    if (!flag->takes_value()) {
      if (auto refusal = flag->Set("true")) return refusal;
      continue;
    }
    if (j + 1 < word.size()) return flag->Set(word.substr(j + 1));
    // Moves the caller's index, so the value is not parsed again as a word of its own.
    if (i + 1 < args.size()) return flag->Set(args[++i]);
    return FlagError{"flag needs an argument: '" + std::string(1, word[j]) + "' in " + word, flag};
  }
  return std::nullopt;
}

std::optional<FlagError> ParseLongFlag(Command& command, const Args& args, size_t& i) {
  const std::string body = args[i].substr(2);
  const size_t eq = body.find('=');
  // Splits at the first "=", so "--a=b=c" gives a the value "b=c".
  const std::string name = body.substr(0, eq);
  Flag* flag = command.LookupFlag(name);
  if (!flag) return FlagError{"unknown flag: --" + name};
  if (eq != std::string::npos) return flag->Set(body.substr(eq + 1));
  // A bool never takes the next word: in "--quiet false", "false" stays an argument.
  if (!flag->takes_value()) return flag->Set("true");
  if (i + 1 < args.size()) return flag->Set(args[++i]);
  return FlagError{"flag needs an argument: --" + name, flag};
}

// "-1" is a negative number, not a shorthand, unless the command has digit shorthands.
bool IsNegativeNumber(const Command& command, const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (!std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  for (char digit = '0'; digit <= '9'; ++digit)
    if (command.LookupShorthand(digit)) return false;
  return true;
}

}  // namespace

Found Find(Command& root, const Args& args) {
  Command* command = &root;
  Args rest = args;
  while (true) {
    // Each level scans again from the start with its own flags. {"-q", "create", "x"} leaves
    // {"-q", "x"} for create, so flags before a name still reach the command.
    const size_t at = FirstWord(*command, rest);
    Command* child = at < rest.size() ? command->FindChild(rest[at]) : nullptr;
    if (!child) return {command, rest};
    rest.erase(rest.begin() + static_cast<long>(at));
    command = child;
  }
}

// Stops at the first refusal, with earlier flags already set. `refusal` must not be null and is
// written only on failure; it adds the flag and the kind of failure to the returned text.
Result<Args> ParseFlags(Command& command, const Args& args, FlagError* refusal) {
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<FlagError> failed;
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 2 && a.starts_with("--"))
      failed = ParseLongFlag(command, args, i);
    else if (a.size() > 1 && a[0] == '-' && !IsNegativeNumber(command, a))
      failed = ParseShorthands(command, args, i);
    else
      positional.push_back(a);
    if (failed) {
      *refusal = *failed;
      return Error::Plain(failed->text);
    }
  }
  return positional;
}

Outcome Execute(Command& root, const Args& args) {
  auto [command, rest] = Find(root, args);
  Args positional = rest;
  if (!command->disable_flag_parsing) {
    FlagError refusal;
    Result<Args> parsed = ParseFlags(*command, rest, &refusal);
    if (!parsed.ok()) return {command, FlagErrorFor(*command, refusal)};
    positional = std::move(parsed.value);
    // Checked after parsing, so a bad flag is reported even when help was asked for. Commands with
    // disable_flag_parsing skip this check and need a run hook.
    if (command->HelpRequested() || !command->Runnable()) {
      std::fputs(command->HelpText().c_str(), stdout);
      return {command, std::nullopt};
    }
  }
  // The validator comes first, so wrong arguments stop the command before any hook acts. An error
  // in run also skips the post-run hook.
  const Hook* steps[] = {
      command->args_validator ? &command->args_validator : nullptr,
      Nearest(*command, &Command::persistent_pre_run),
      command->pre_run ? &command->pre_run : nullptr,
      &command->run,
      Nearest(*command, &Command::persistent_post_run),
  };
  for (const Hook* step : steps)
    if (step)
      if (MaybeError err = (*step)(*command, positional)) return {command, std::move(err)};
  return {command, std::nullopt};
}

}  // namespace dravoctl::cli
