/*
 * Ctrl-C asks current_service_can_stop() before it calls shutdown_current_server(); a refusal
 * changes nothing here, so pressing it again asks afresh.
 */
#include "server/host/console_ctrl_handler.h"

#include <spdlog/spdlog.h>

#include "platform/win32_console.h"
#include "server/host/server_run.h"

plat::BOOL ConsoleCtrlHandler(plat::DWORD event) {
  if (event != plat::CTRL_C_EVENT) return plat::TRUE;
  if (current_service_can_stop())
    shutdown_current_server();
  else
    spdlog::warn("prepare shutdown failed");
  return plat::TRUE;
}
