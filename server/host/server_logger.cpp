#include "server/host/server_logger.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "server/host/console_handle_sink.h"
#include "server/host/log_file_bounds.h"
#include "server/hw/sys/protected_files.h"

namespace {

// The library's default pattern, lines ending in CR LF as the log readers expect.
std::unique_ptr<spdlog::formatter> crlf_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%+", spdlog::pattern_time_type::local,
                                                     "\r\n");
}

// The rotating file sink, or none when its folder is missing, not a folder or
// not writable: the sink throws then, and no verb may die of its log file.
spdlog::sink_ptr rotating_file_sink(const std::string& file_path) {
  try {
    spdlog::file_event_handlers protect;
    // Every file the sink opens, the first and each after a rotation, is made
    // for administrators before the sink's own open could create it for all.
    // What that refuses (a link planted as the file) the sink does not open.
    protect.before_open = [](const spdlog::filename_t& path) {
      if (const int rc = create_protected_file(path); rc < 0)
        throw spdlog::spdlog_ex("refused to open " + path + ": error " + std::to_string(-rc));
    };
    // The files earlier starts rotated, which an earlier version left readable to all.
    for (std::size_t index = 1; index <= kLogFiles; ++index)
      protect_existing_file(spdlog::sinks::rotating_file_sink_mt::calc_filename(file_path, index));
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path, kLogFileBytes,
                                                                       kLogFiles, false, protect);
    file->set_level(spdlog::level::debug);
    return file;
  } catch (const spdlog::spdlog_ex& error) {
    std::fprintf(stderr, "Warning: cannot open the log file %s: %s\n", file_path.c_str(),
                 error.what());
    return nullptr;
  }
}

}  // namespace

void setup_server_logger(const std::string& file_path) {
  auto console = std::make_shared<ConsoleHandleSink>();
  console->set_level(spdlog::level::info);
  std::vector<spdlog::sink_ptr> sinks{console};
  if (spdlog::sink_ptr file = rotating_file_sink(file_path)) sinks.push_back(std::move(file));
  auto logger = std::make_shared<spdlog::logger>("dravo_server", sinks.begin(), sinks.end());

  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::set_formatter(crlf_formatter());
  spdlog::initialize_logger(logger);  // registers it under the global level, flush level and pattern
  spdlog::set_default_logger(logger);
}

void shutdown_server_logger() { spdlog::shutdown(); }
