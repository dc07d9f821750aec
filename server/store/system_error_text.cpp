/*
 * Asks the system for the message of an error number and trims it to fit within a log line.
 */
#include "server/store/system_error_text.h"

#include <fmt/format.h>

#include "platform/win32_text.h"

std::string system_error_text(std::uint32_t error) {
  char text[512];
  // Inserts are ignored because no arguments are passed to fill them.
  const plat::DWORD length =
      plat::FormatMessageA(plat::FORMAT_MESSAGE_FROM_SYSTEM | plat::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                           0, text, sizeof text, nullptr);
  if (length == 0) return fmt::format("error {}", error);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}
