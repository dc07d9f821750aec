// The logger's console sink: formatted lines written, without colour, to the
// process's stdout log (stdout_log_file.h) when it has one, which bounds the
// file, and otherwise to the standard-output handle as it was when the sink
// was made. The C runtime's stdout stays the caller's.
#pragma once

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "platform/win32_types.h"

class ConsoleHandleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes plat::GetStdHandle(STD_OUTPUT_HANDLE); a null or invalid handle drops every line.
  ConsoleHandleSink();

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  const plat::HANDLE handle_;
};
