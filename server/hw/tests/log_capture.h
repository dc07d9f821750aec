// Captures the default logger's lines for the life of the object.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace hw_test {

class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
        previous_(spdlog::default_logger()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "<level> <message>", oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> all = sink_->last_formatted();
    for (std::string& line : all)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return all;
  }

  // Messages at `level` and above, without their level, oldest first.
  std::vector<std::string> messages_from(spdlog::level::level_enum level) const {
    std::vector<std::string> found;
    for (const spdlog::details::log_msg_buffer& message : sink_->last_raw())
      if (message.level >= level) found.emplace_back(message.payload.data(), message.payload.size());
    return found;
  }

  bool has(std::string_view text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // How many lines are exactly `line`.
  int count(std::string_view line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }

  // The lines that begin with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : lines())
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace hw_test
