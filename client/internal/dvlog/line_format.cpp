/*
 * Builds the text of log lines for the console and the file, keeping no state between calls. Both
 * layouts take the level's tag from LevelName and end with a newline; only the file layout adds
 * the time and the logger's name. TimeWithMillis also serves the log rotation, which stamps backup
 * names with it in UTC.
 */
#include "client/internal/dvlog/line_format.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace dravoctl::dvlog {

std::string LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug: return "[DEBUG]";
    case spdlog::level::info: return "[INFO]";
    case spdlog::level::warn: return "[WARN]";
    case spdlog::level::err: return "[ERROR]";
    case spdlog::level::critical: return "[FATAL]";
    default: break;
  }
  // Trace and off come here: trace gives "[TRACE]", and off, padded to five characters, gives
  // "[OFF  ]".
  std::string name(spdlog::level::to_string_view(level).data(),
                   spdlog::level::to_string_view(level).size());
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() < 5) name.resize(5, ' ');
  return "[" + name + "]";
}

std::string ConsoleLine(spdlog::level::level_enum level, std::string_view message) {
  // 0 stands for no colour: a level outside the switch is printed without escape codes.
  int colour = 0;
  switch (level) {
    case spdlog::level::debug: colour = 35; break;
    case spdlog::level::info: colour = 32; break;
    case spdlog::level::warn: colour = 33; break;
    case spdlog::level::err:
    case spdlog::level::critical: colour = 31; break;
    default: break;
  }
  const std::string name = LevelName(level);
  const std::string shown = colour ? fmt::format("\x1b[{}m{}\x1b[0m", colour, name) : name;
  return fmt::format("{} {}\n", shown, message);
}

std::string TimeWithMillis(std::chrono::system_clock::time_point time, const char* layout,
                           bool utc) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // strftime has no field for fractions, so the milliseconds are taken separately: 1709647629125
  // ms since the epoch gives 125, and a remainder of 5 is printed as 005.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm parts{};
  if (utc)
    ::gmtime_r(&seconds, &parts);
  else
    ::localtime_r(&seconds, &parts);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, layout, &parts);
  return fmt::format("{}.{:03}", stamp, millis);
}

std::string FileLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                     std::string_view logger_name, std::string_view message) {
  return fmt::format("[{}] {} {} {}\n", TimeWithMillis(time, "%Y-%m-%d %H:%M:%S", false),
                     LevelName(level), logger_name, message);
}

}  // namespace dravoctl::dvlog
