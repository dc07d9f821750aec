/*
 * Sets up the process's logging: two sinks, one for standard error and one for the rotating file,
 * and three loggers over them. The loggers let each message through, and each sink drops what lies
 * below its own level. All of it sits in one static object that New fills. New must run before the
 * level setters, which need the sinks to exist, while FileInfo and Free do nothing for a logger
 * not yet made.
 */
#include "client/internal/dvlog/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "client/internal/dvlog/line_format.h"
#include "client/internal/dvlog/rotating_log_file.h"
#include "client/pkg/common/host_paths.h"
#include "platform/paths.h"

namespace dravoctl::dvlog {

namespace {

// base_sink holds its mutex around both overrides, so they take no lock of their own.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line =
        ConsoleLine(msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

struct Loggers {
  std::shared_ptr<ConsoleSink> console_sink;
  std::shared_ptr<RotatingLogFile> file_sink;
  std::shared_ptr<spdlog::logger> console, file, combined;
};

Loggers& State() {
  static Loggers loggers;
  return loggers;
}

std::shared_ptr<spdlog::logger> MakeLogger(std::string name, spdlog::sinks_init_list sinks) {
  auto logger = std::make_shared<spdlog::logger>(std::move(name), sinks);
  logger->set_level(spdlog::level::trace);  // each sink holds its output's level
  // Each logged message is flushed at once, so none waits in a buffer for Free.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::string LogFilePath() {
  return common::GetEnv("ProgramFiles") + "\\Ostrevo\\logs\\dravoctl.log";
}

void New() {
  Loggers& s = State();
  s.console_sink = std::make_shared<ConsoleSink>();
  s.file_sink = std::make_shared<RotatingLogFile>(plat::host_path(LogFilePath()), kMaxLogFileSize,
                                                  kMaxLogBackups);
  SetConsoleLevel(spdlog::level::info);
  SetFileLevel(spdlog::level::info);
  // The process ID in the name tells apart the lines of several runs that append to the same file.
  const std::string name = "dravoctl[" + std::to_string(::getpid()) + "]";
  s.console = MakeLogger("", {s.console_sink});
  s.file = MakeLogger(name, {s.file_sink});
  // The sinks are shared, so a level set on one holds for the combined logger too.
  s.combined = MakeLogger(name, {s.console_sink, s.file_sink});
}

void Free() {
  for (const auto& logger : {State().console, State().file, State().combined})
    if (logger) logger->flush();
}

void SetConsoleLevel(spdlog::level::level_enum level) { State().console_sink->set_level(level); }

void SetFileLevel(spdlog::level::level_enum level) { State().file_sink->set_level(level); }

void FileInfo(const std::string& message) {
  if (State().file) State().file->info(message);
}

}  // namespace dravoctl::dvlog
