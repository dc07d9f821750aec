// The console control handler of the "debug" verb: Ctrl-C stops the server
// unless the core refuses to stop (a GPU error is pending or a virtual drive
// is busy); every other console event is ignored. Runs on the thread the
// console starts for the event.
//
//   plat::SetConsoleCtrlHandler(ConsoleCtrlHandler, plat::TRUE);
#pragma once

#include "platform/win32_types.h"

// TRUE for every event, so the default handler never ends the process.
plat::BOOL ConsoleCtrlHandler(plat::DWORD event);
