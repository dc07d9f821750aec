// Shell completion: the hidden request commands the generated scripts call, and the scripts.
//
// A script runs `<program> __complete <words before the cursor> <typed word>` (or
// __completeNoDesc, without descriptions). The answer is one candidate a line ("name\tdesc"
// with descriptions), then ":" and the directive (common::CompletionDirective) as a number.
#pragma once

#include <string>

#include "client/internal/cli/command.h"

namespace dravoctl::cli {

inline constexpr char kCompleteCommand[] = "__complete";
inline constexpr char kCompleteNoDescCommand[] = "__completeNoDesc";

// Adds the two hidden request commands to the root.
void AddCompletionRequestCommands(Command& root);

// What the request commands answer for the words (the last one is the word being typed).
common::Completion CompleteWords(Command& root, const Args& words);

std::string BashCompletionScript(const Command& root);
std::string ZshCompletionScript(const Command& root);
std::string FishCompletionScript(const Command& root, bool with_descriptions);

}  // namespace dravoctl::cli
