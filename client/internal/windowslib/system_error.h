// The system's text of a Win32 error number, as the client prints it.
#pragma once

#include <string>

#include "client/pkg/common/error.h"
#include "platform/win32_types.h"

namespace dravoctl::windowslib {

// FormatMessage's text without its line end ("The handle is invalid."); a number the system
// has no text for reads "Win32 error <number>".
std::string SystemErrorText(plat::DWORD code);
// A plain error carrying that text.
Error SystemError(plat::DWORD code);
// The calling thread's last error.
Error LastSystemError();

}  // namespace dravoctl::windowslib
