// Console control events: Ctrl-C, Ctrl-Break, close, log-off and shutdown.
//
//   plat::SetConsoleCtrlHandler(on_console_event, plat::TRUE);
//
// Each event runs the handlers, the most recently added first, on a thread
// started for that event, until one returns TRUE. When none does, the default
// action ends the process. On this machine SIGINT is Ctrl-C.
#pragma once

#include "platform/win32_types.h"

namespace plat {

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// Adds or removes a handler. A null handler is not supported here (FALSE with
// ERROR_INVALID_PARAMETER), nor is removing one that was never added.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

}  // namespace plat
