/*
 * Answers a shell's request for completions and produces the scripts that send it. A request
 * command takes the words as typed, CompleteWords finds the command they name and picks candidates
 * from its flags, children, valid arguments or completion hook, and AnswerRequest prints them with
 * the directive last. The scripts for bash, zsh and fish are templates filled in with the
 * program's name. They read that output back, so the printed form and the scripts must change
 * together.
 */
#include "client/internal/cli/completion.h"

#include <cstdio>

#include "client/internal/cli/execute.h"

namespace dravoctl::cli {

namespace {

using common::Completion;

// The tab is where AnswerRequest cuts the description off and where the zsh script splits the
// line, so a name must not hold one.
std::string Described(const std::string& name, const std::string& description) {
  return description.empty() ? name : name + "\t" + description;
}

Completion FlagCandidates(const Command& command, const std::string& typed) {
  std::vector<const Flag*> flags = command.LocalFlags();
  for (const Flag* f : command.InheritedFlags()) flags.push_back(f);
  // Keeps the shell from offering file names when no flag matches.
  Completion answer{{}, common::kCompNoFileComp};
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    const std::string long_name = "--" + f->name();
    if (long_name.starts_with(typed)) answer.candidates.push_back(Described(long_name, f->usage()));
    const std::string short_name = f->shorthand() ? std::string("-") + f->shorthand() : "";
    // Typing "-" offers both forms, "-q" can match only a short name and "--q" only a long one.
    if (!short_name.empty() && !typed.starts_with("--") && short_name.starts_with(typed))
      answer.candidates.push_back(Described(short_name, f->usage()));
  }
  return answer;
}

// True when the word before the typed one is a flag that still waits for its value.
bool CompletingFlagValue(const Command& command, const Args& before) {
  if (before.empty()) return false;
  const std::string& last = before.back();
  // A word with "=" already carries its value, and a lone "-" names no flag.
  if (last.size() < 2 || last[0] != '-' || last.find('=') != std::string::npos) return false;
  const Flag* flag = last[1] == '-'     ? command.LookupFlag(last.substr(2))
                     : last.size() == 2 ? command.LookupShorthand(last[1])
                                        : nullptr;
  return flag && flag->takes_value();
}

// The first bit set in this order gives the name, so a combined directive shows one name here
// while the printed number keeps all its bits.
const char* DirectiveName(unsigned directive) {
  if (directive & common::kCompError) return "ShellCompDirectiveError";
  if (directive & common::kCompNoFileComp) return "ShellCompDirectiveNoFileComp";
  if (directive & common::kCompNoSpace) return "ShellCompDirectiveNoSpace";
  if (directive & common::kCompFilterFileExt) return "ShellCompDirectiveFilterFileExt";
  if (directive & common::kCompFilterDirs) return "ShellCompDirectiveFilterDirs";
  return "ShellCompDirectiveDefault";
}

// Returns no error even when completion failed; the shell learns of that from the error bit in the
// directive.
MaybeError AnswerRequest(Command& request, const Args& words, bool with_descriptions) {
  const Completion answer = CompleteWords(request.Root(), words);
  for (const std::string& candidate : answer.candidates) {
    // Without a tab, find gives npos and substr keeps the whole candidate.
    const std::string line =
        with_descriptions ? candidate : candidate.substr(0, candidate.find('\t'));
    std::printf("%s\n", line.c_str());
  }
  // Must be the last line on stdout: the scripts look for the directive there and take the lines
  // before it as candidates.
  std::printf(":%u\n", answer.directive);
  // Goes to stderr, which the scripts discard; on stdout it would be read as part of the answer.
  std::fprintf(stderr, "Completion ended with directive: %s\n", DirectiveName(answer.directive));
  return std::nullopt;
}

std::unique_ptr<Command> RequestCommand(const char* name, bool with_descriptions) {
  auto command = std::make_unique<Command>(name);
  command->hidden = true;
  // The words belong to the command line being completed, so a flag among them must reach
  // CompleteWords as text, not be parsed as a flag of this command.
  command->disable_flag_parsing = true;
  command->short_help = "Request shell completion choices for the specified command-line";
  command->run = [with_descriptions](Command& c, const Args& words) {
    return AnswerRequest(c, words, with_descriptions);
  };
  return command;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, or the loop
// would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

void AddCompletionRequestCommands(Command& root) {
  root.AddCommand(RequestCommand(kCompleteCommand, true));
  root.AddCommand(RequestCommand(kCompleteNoDescCommand, false));
}

// Parsing here writes to the variables bound to the flags, just as a real run does, so the
// completion hooks can read the flags typed so far.
Completion CompleteWords(Command& root, const Args& words) {
  const std::string typed = words.empty() ? "" : words.back();
  // The typed word is kept out of the search, as it may be unfinished: {"create", "p"} looks up
  // "create" and completes "p". With no words at all, both parts are empty.
  const Args before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  auto [command, rest] = Find(root, before);
  // Must come before ParseFlags, which would refuse a trailing flag without its value and turn the
  // answer into an error. The default directive lets the shell offer files as the value.
  if (CompletingFlagValue(*command, before)) return {{}, common::kCompDefault};
  FlagError refusal;
  Result<Args> positional = ParseFlags(*command, rest, &refusal);
  if (!positional.ok()) return {{}, common::kCompError};
  if (typed.starts_with("-")) return FlagCandidates(*command, typed);
  if (root.completion_pre_run && root.completion_pre_run(*command, positional.value))
    return {{}, common::kCompError};

  Completion answer{{}, common::kCompNoFileComp};
  // Child commands are offered only while no argument has been given. If none matches the typed
  // word, the argument sources below still get their turn.
  if (positional.value.empty()) {
    for (const auto& child : command->commands())
      if (!child->hidden && child->Name().starts_with(typed))
        answer.candidates.push_back(Described(child->Name(), child->short_help));
    if (!answer.candidates.empty()) return answer;
  }
  // A fixed list takes precedence over the completion hook, even when nothing in it matches.
  if (!command->valid_args.empty()) {
    answer.candidates = common::GetAllMatchedPrefix(command->valid_args, typed);
    return answer;
  }
  if (command->completion) return command->completion(*command, positional.value, typed);
  // With no source of candidates, a command without children leaves the shell to offer files,
  // while one with children does not.
  return {{}, command->commands().empty() ? common::kCompDefault : common::kCompNoFileComp};
}

std::string BashCompletionScript(const Command& root) {
  // The numbers tested with "&" are directive bits and must agree with the common::kComp values.
  // "$cur" is quoted so that an empty word is still passed; otherwise the word before it would be
  // taken as the typed one. IFS holds just a newline, so a candidate with spaces stays whole.
  static const char kScript[] = R"SCRIPT(# bash completion for PROGRAM
# Asks PROGRAM itself for the candidates of the word under the cursor.
__PROGRAM_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local IFS=$'\n'
    local -a answer
    answer=($("${COMP_WORDS[0]}" __completeNoDesc "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null))
    local count=${#answer[@]}
    (( count == 0 )) && return
    local directive=0
    if [[ ${answer[count-1]} == :* ]]; then
        directive=${answer[count-1]#:}
        unset "answer[count-1]"
    fi
    (( directive & 1 )) && return
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( directive & 16 )); then
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    if (( directive & 8 )); then
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -W "${answer[*]}" -- "$cur"))
    if (( ${#COMPREPLY[@]} == 0 )) && ! (( directive & 4 )); then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F __PROGRAM_complete PROGRAM
)SCRIPT";
  return Replace(kScript, "PROGRAM", root.Name());
}

std::string ZshCompletionScript(const Command& root) {
  // _describe splits an entry at its first unescaped colon, so colons in a name are escaped: "a:b"
  // with description "x" becomes "a\:b:x". The closing test lets the text work both as an
  // autoloaded function, which then runs at once, and as a sourced script, which registers itself
  // with compdef.
  static const char kScript[] = R"SCRIPT(#compdef PROGRAM
# zsh completion for PROGRAM: asks PROGRAM itself for the candidates and their descriptions.
_PROGRAM() {
    local -a answer described
    local directive=0 line name description
    answer=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
    if [[ ${answer[-1]} == :* ]]; then
        directive=${answer[-1]#:}
        answer=("${(@)answer[1,-2]}")
    fi
    (( directive & 1 )) && return 1
    if (( directive & 16 )); then
        _path_files -/
        return
    fi
    for line in "${answer[@]}"; do
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        description=""
        [[ $line == *$'\t'* ]] && description=${line#*$'\t'}
        described+=("${name//:/\\:}${description:+:$description}")
    done
    local suffix=()
    (( directive & 2 )) && suffix=(-S '')
    if (( ${#described} > 0 )) && _describe -t candidates 'candidates' described "${suffix[@]}"; then
        return 0
    fi
    (( directive & 4 )) || _files
}
if [[ "${funcstack[1]}" == "_PROGRAM" ]]; then
    _PROGRAM "$@"
else
    compdef _PROGRAM PROGRAM
fi
)SCRIPT";
  return Replace(kScript, "PROGRAM", root.Name());
}

std::string FishCompletionScript(const Command& root, bool with_descriptions) {
  // The raw string needs its own delimiter because the script contains a parenthesis followed by a
  // quote, which would end a plain one. The script first erases earlier completions for the
  // program, and -f turns off fish's own file offers, so paths appear only when the function asks
  // for them.
  static const char kScript[] =
      R"SCRIPT(# fish completion for PROGRAM: asks PROGRAM itself for the candidates.
function __PROGRAM_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l answer ($tokens[1] REQUEST $tokens[2..-1] $current 2>/dev/null)
    set -l directive 0
    if test (count $answer) -gt 0; and string match -q -- ':*' $answer[-1]
        set directive (string sub -s 2 -- $answer[-1])
        set -e answer[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $current
        return
    end
    for line in $answer
        printf '%s\n' $line
    end
    if test (count $answer) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end
complete -c PROGRAM -e
complete -c PROGRAM -f -a '(__PROGRAM_complete)'
)SCRIPT";
  // REQUEST is filled in first, so the program's name is never searched for it.
  const std::string script =
      Replace(kScript, "REQUEST", with_descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return Replace(script, "PROGRAM", root.Name());
}

}  // namespace dravoctl::cli
