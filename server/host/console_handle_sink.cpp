/*
 * Formats each message once and writes it to one destination; base_sink holds its mutex around
 * sink_it_, so lines from several threads do not mix.
 */
#include "server/host/console_handle_sink.h"

#include "platform/win32_environment.h"
#include "platform/win32_files.h"
#include "server/host/stdout_log_file.h"

ConsoleHandleSink::ConsoleHandleSink() : handle_(plat::GetStdHandle(plat::STD_OUTPUT_HANDLE)) {}

void ConsoleHandleSink::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  // Looked up for each line, so the handle serves only while there is no log file.
  if (StdoutLogFile* file = current_stdout_log()) return file->Write(line.data(), line.size());
  if (handle_ == nullptr || handle_ == plat::INVALID_HANDLE_VALUE) return;
  plat::DWORD written = 0;
  plat::WriteFile(handle_, line.data(), static_cast<plat::DWORD>(line.size()), &written, nullptr);
}
