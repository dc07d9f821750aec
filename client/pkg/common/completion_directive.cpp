/*
 * Narrows completion candidates by the text typed so far and by the arguments already given.
 */
#include "client/pkg/common/completion_directive.h"

#include <algorithm>

namespace dravoctl::common {

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& options,
                                             const std::string& typed) {
  std::vector<std::string> matched;
  // Empty typed text matches every option.
  for (const std::string& option : options)
    if (option.starts_with(typed)) matched.push_back(option);
  return matched;
}

std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    auto it = std::find(candidates.begin(), candidates.end(), arg);
    if (it == candidates.end()) continue;
    *it = candidates.back();
    // When the match is the last candidate, this alone removes it. An argument given twice removes
    // two equal candidates if there are two.
    candidates.pop_back();
  }
  return candidates;
}

}  // namespace dravoctl::common
