/*
 * Cuts unwanted characters from the ends of a text and returns a copy; a text made up of nothing
 * else comes back empty.
 */
#include "client/pkg/common/text_trim.h"

namespace dravoctl::common {

namespace {
constexpr char kWhiteSpace[] = " \t\r\n\f\v";
}

std::string TrimTrailingBlanks(const std::string& text) {
  const size_t last = text.find_last_not_of(' ');
  return last == std::string::npos ? "" : text.substr(0, last + 1);
}

std::string TrimSpace(const std::string& text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  // Past this check a last non-white character must exist too.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace dravoctl::common
