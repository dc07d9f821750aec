// Captures what the code under test logs through the default logger, for the
// length of one test.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace hw_test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;  // guarded by base_sink::mutex_
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CapturingSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  // How many lines of `level` are exactly `text`.
  int count(spdlog::level::level_enum level, const std::string& text) const {
    const auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
      return line.level == level && line.text == text;
    }));
  }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    return count(level, text) > 0;
  }
  // Lines of `level` that begin with `prefix`.
  std::vector<std::string> starting_with(spdlog::level::level_enum level,
                                         const std::string& prefix) const {
    std::vector<std::string> found;
    for (const LogLine& line : lines())
      if (line.level == level && line.text.rfind(prefix, 0) == 0) found.push_back(line.text);
    return found;
  }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace hw_test
