/*
 * Compares texts by folding A to Z onto a to z one character at a time, independent of locale,
 * with one template serving narrow and UTF-16 text.
 */
#include "server/hw/disks/device_text.h"

namespace {

template <class Char>
Char fold(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <class Char>
bool prefix_equal(std::basic_string_view<Char> text, std::basic_string_view<Char> prefix) {
  // Keeps the loop from reading past the end of a shorter text.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (fold(text[i]) != fold(prefix[i])) return false;
  return true;
}

}  // namespace

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && prefix_equal(a, b);
}

bool starts_with_ignoring_case(std::u16string_view text, std::u16string_view prefix) {
  return prefix_equal(text, prefix);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return prefix_equal(text, prefix);
}

std::string without_trailing_blanks(std::string text) {
  // For "ab  " the last other character is at 1, so erasing starts at 2. For an all-blank text the
  // search gives npos, and npos + 1 wraps to 0, which empties it.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}
