// The client's loggers: console (standard error), file (%ProgramFiles%\Ostrevo\logs\dravoctl.log,
// named "dravoctl[<pid>]") and the two combined. Each output has its own
// level (info until ApplyGlobalFlags sets them). The only message logged is each run's
// command line, through FileInfof.
//
//   dvlog::New();
//   dvlog::FileInfof("{}", command_line);
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <string>
#include <utility>

namespace dravoctl::dvlog {

inline constexpr std::uint64_t kMaxLogFileSize = 104'857'600;  // 100 MiB
inline constexpr size_t kMaxLogBackups = 7;

// Creates the levels, the file writer and the three loggers. Called first by main.
void New();
// Flushes the three loggers.
void Free();

void SetConsoleLevel(spdlog::level::level_enum level);
void SetFileLevel(spdlog::level::level_enum level);

// The log file's Windows path.
std::string LogFilePath();

void FileInfo(const std::string& message);

template <class... A>
void FileInfof(fmt::format_string<A...> format, A&&... args) {
  FileInfo(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace dravoctl::dvlog
