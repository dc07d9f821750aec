#include "server/host/console_handle_sink.h"

#include "platform/win32_environment.h"
#include "platform/win32_files.h"

ConsoleHandleSink::ConsoleHandleSink() : handle_(plat::GetStdHandle(plat::STD_OUTPUT_HANDLE)) {}

void ConsoleHandleSink::sink_it_(const spdlog::details::log_msg& message) {
  if (handle_ == nullptr || handle_ == plat::INVALID_HANDLE_VALUE) return;
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  plat::DWORD written = 0;
  plat::WriteFile(handle_, line.data(), static_cast<plat::DWORD>(line.size()), &written, nullptr);
}
