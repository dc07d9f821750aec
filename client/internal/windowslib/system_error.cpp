/*
 * Turns Win32 error numbers into text and plain errors; LastSystemError has to run before another
 * call replaces the thread's last error.
 */
#include "client/internal/windowslib/system_error.h"

#include "platform/win32_text.h"

namespace dravoctl::windowslib {

std::string SystemErrorText(plat::DWORD code) {
  char text[512];
  // No arguments are passed, so inserts such as %1 must stay in the text unexpanded.
  plat::DWORD length =
      plat::FormatMessageA(plat::FORMAT_MESSAGE_FROM_SYSTEM | plat::FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, text, sizeof text, nullptr);
  if (length == 0) return "Win32 error " + std::to_string(code);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return std::string(text, length);
}

Error SystemError(plat::DWORD code) { return Error::Plain(SystemErrorText(code)); }

Error LastSystemError() { return SystemError(plat::GetLastError()); }

}  // namespace dravoctl::windowslib
