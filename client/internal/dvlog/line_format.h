// The two line layouts of the client's log.
//
//   console: "\x1b[32m[INFO]\x1b[0m message"          (coloured level name, no time)
//   file:    "[2024-03-05 14:07:09.125] [INFO] dravoctl[4242] message"   (local time)
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <string>
#include <string_view>

namespace dravoctl::dvlog {

// "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[FATAL]"; any other level as its upper-case
// name in brackets, padded with blanks to five characters.
// The time in the strftime layout followed by "." and three digits of milliseconds.
std::string TimeWithMillis(std::chrono::system_clock::time_point time, const char* layout,
                           bool utc);
std::string LevelName(spdlog::level::level_enum level);
std::string ConsoleLine(spdlog::level::level_enum level, std::string_view message);
std::string FileLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                     std::string_view logger_name, std::string_view message);

}  // namespace dravoctl::dvlog
