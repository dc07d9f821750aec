// Shapes of argument and file texts, checked with plain loops: std::regex recurses once per
// character, so a long argument would overflow the stack before it could be refused.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace dravoctl::common {

// One or more ASCII digits.
bool IsDigits(std::string_view text);
// "a<sep>b" with a and b digits: the two digit texts, else nothing.
std::optional<std::pair<std::string_view, std::string_view>> SplitDigitPair(std::string_view text,
                                                                            char sep);
// Items "n" or "a-b" joined by single commas: "0-2,5".
bool IsIdListText(std::string_view text);
// One or more characters, each a hexadecimal digit, ':' or '-'.
bool IsUuidText(std::string_view text);

}  // namespace dravoctl::common
