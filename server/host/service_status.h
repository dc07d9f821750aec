// The process's service state and its reports to the service control manager.
//
// The state is recorded on every report, also in console mode, where nothing
// is sent; the server run reads it to tell a stop that came during start-up.
//
//   ReportServiceStatus(plat::SERVICE_START_PENDING, 0, 120000);
//   if (service_state() == plat::SERVICE_START_PENDING) ...
//
// A report is one SetServiceStatus call; the values are plain process-wide
// words, written by the server run and the control handlers.
#pragma once

#include "platform/win32_service.h"

// What a service status carries besides the state (STOP, POWEREVENT, PRESHUTDOWN).
inline constexpr plat::DWORD kAcceptedControls =
    plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_POWEREVENT | plat::SERVICE_ACCEPT_PRESHUTDOWN;

// Records `state`; reports it unless in console mode or without a status
// handle. Pending states take the next check-point and accept the controls,
// RUNNING accepts them with check-point 0 and wait hint 0, STOPPED accepts none.
void ReportServiceStatus(plat::DWORD state, plat::DWORD exit_code, plat::DWORD wait_hint);

plat::DWORD service_state();
void set_console_mode(bool console);
bool console_mode();
// The handle from the control-handler registration; null before it.
void set_service_status_handle(plat::SERVICE_STATUS_HANDLE handle);
plat::SERVICE_STATUS_HANDLE service_status_handle();
