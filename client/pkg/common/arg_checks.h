// Checks of positional arguments. Each answers an empty text when the arguments pass and
// the refusal's message otherwise; the command prints it with its own status code.
#pragma once

#include <string>
#include <vector>

namespace dravoctl::common {

std::string MinArgs(const std::vector<std::string>& args, size_t n);
std::string MaxArgs(const std::vector<std::string>& args, size_t n);
std::string ExactArgs(const std::vector<std::string>& args, size_t n);
std::string NoArgs(const std::vector<std::string>& args);
// Every argument must begin with one of the prefixes (case-sensitive).
std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args);
// An NVMe qualified name or a SCSI name: "nqn.", "t10." or "naa." (case-sensitive).
bool IsValidGUID(const std::string& text);

}  // namespace dravoctl::common
