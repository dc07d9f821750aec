/*
 * Formats Unix seconds in the local time zone; the string takes its length from strftime, which
 * returns 0 when the text does not fit.
 */
#include "client/internal/dvoutput/time_text.h"

#include <ctime>

namespace dravoctl::dvoutput {

std::string LocalTimeText(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[96];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &parts);
  return std::string(text, n);
}

}  // namespace dravoctl::dvoutput
