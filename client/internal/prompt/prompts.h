// Questions asked at the terminal: one choice from a menu, several choices from a paged menu,
// a yes/no confirmation and a line of text with a default.
//
//   Result<size_t> mode = Select("Drive group RAID mode:", {"RAID0", "RAID1"});
//
// Arrows move, space marks (several choices), left and right turn pages, enter answers;
// Ctrl-C is the interrupt error. Standard input must be a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::prompt {

inline constexpr size_t kDefaultPageRows = 7;

// The index of the chosen option; an empty menu is refused.
Result<size_t> Select(const std::string& message, const std::vector<std::string>& options);
// The marked options' indexes in menu order; none marked is an answer too.
Result<std::vector<size_t>> MultiSelect(const std::string& message,
                                        const std::vector<std::string>& options, size_t page_rows);
// y or yes, n or no in any letter case; an empty answer is the default.
Result<bool> Confirm(const std::string& message, bool default_answer);
// The typed line; an empty one is the default (the message shows it when it should).
Result<std::string> Input(const std::string& message, const std::string& default_answer);

// The refusal of an empty menu.
Error EmptyMenuError();

}  // namespace dravoctl::prompt
