// What a completion answer asks of the shell, beside its candidates. The values are the
// protocol's: the generated scripts test them as bits of the answer's last line.
#pragma once

#include <string>
#include <vector>

namespace dravoctl::common {

enum CompletionDirective : unsigned {
  kCompDefault = 0,        // the shell may complete file names as well
  kCompError = 1,          // completion failed: offer nothing
  kCompNoSpace = 2,        // no blank after the candidate
  kCompNoFileComp = 4,     // no file names
  kCompFilterFileExt = 8,  // candidates are file extensions to filter by
  kCompFilterDirs = 16,    // candidates name the folder to complete in
};

struct Completion {
  std::vector<std::string> candidates;
  unsigned directive = kCompDefault;
};

// The options that begin with the typed text, in order.
std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& options,
                                             const std::string& typed);
// Removes, for each argument, the first candidate equal to it by moving the last candidate
// into its place (the order is not kept).
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& args);

}  // namespace dravoctl::common
