// Device texts: comparisons of driver descriptions, INF names and path
// prefixes that ignore the case of ASCII letters, and blank trimming.
#pragma once

#include <string>
#include <string_view>

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b);
bool starts_with_ignoring_case(std::u16string_view text, std::u16string_view prefix);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// The text without its trailing blanks (spaces only).
std::string without_trailing_blanks(std::string text);
