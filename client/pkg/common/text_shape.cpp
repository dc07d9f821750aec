/*
 * Checks texts against simple shapes by scanning characters. The digit test is the base: the pair
 * splitter applies it to both halves, and the list check applies both to each item. Only the shape
 * is judged, so "5-2" passes as a range and numbers may have any length.
 */
#include "client/pkg/common/text_shape.h"

#include <algorithm>
#include <cctype>

namespace dravoctl::common {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

std::optional<std::pair<std::string_view, std::string_view>> SplitDigitPair(std::string_view text,
                                                                            char sep) {
  // Splits at the first separator, so "1-2-3" leaves "2-3" as the second half and is refused.
  const size_t at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, at);
  const std::string_view second = text.substr(at + 1);
  if (!IsDigits(first) || !IsDigits(second)) return std::nullopt;
  return std::pair{first, second};
}

bool IsIdListText(std::string_view text) {
  while (true) {
    const size_t comma = text.find(',');
    // With no comma left this takes the rest. An empty item fails, which refuses "", "1,,2" and
    // "1,".
    const std::string_view item = text.substr(0, comma);
    if (!IsDigits(item) && !SplitDigitPair(item, '-')) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool IsUuidText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '-';
  });
}

}  // namespace dravoctl::common
