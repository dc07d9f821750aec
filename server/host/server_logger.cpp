#include "server/host/server_logger.h"

#include <chrono>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "server/host/console_handle_sink.h"

namespace {

constexpr std::size_t kLogFileBytes = 104'857'600;
constexpr std::size_t kLogFiles = 7;

// The library's default pattern, lines ending in CR LF as the log readers expect.
std::unique_ptr<spdlog::formatter> crlf_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%+", spdlog::pattern_time_type::local,
                                                     "\r\n");
}

}  // namespace

void setup_server_logger(const std::string& file_path) {
  auto console = std::make_shared<ConsoleHandleSink>();
  console->set_level(spdlog::level::info);
  auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path, kLogFileBytes,
                                                                     kLogFiles, false);
  file->set_level(spdlog::level::debug);
  auto logger = std::make_shared<spdlog::logger>(
      "dravo_server", spdlog::sinks_init_list{console, file});

  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::set_formatter(crlf_formatter());
  spdlog::initialize_logger(logger);  // registers it under the global level, flush level and pattern
  spdlog::set_default_logger(logger);
}

void shutdown_server_logger() { spdlog::shutdown(); }
