// The process's service state and its reports to the service control manager.
//
// The state is recorded on every report, also in console mode, where nothing
// is sent; the server run reads it to tell a stop that came during start-up.
//
//   ReportServiceStatus(plat::SERVICE_START_PENDING, 0, 120000);
//   if (ReportRunningIfStartPending()) ...   // else a stop came during start-up
//
// The state and the check-point counter are written by the server run and by
// the control handlers. Recording and sending are one step under a mutex, so
// the reports reach the service control manager in the order the states were
// recorded; each report is one SetServiceStatus call.
#pragma once

#include "platform/win32_service.h"

// What a service status carries besides the state (STOP, POWEREVENT, PRESHUTDOWN).
inline constexpr plat::DWORD kAcceptedControls =
    plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_POWEREVENT | plat::SERVICE_ACCEPT_PRESHUTDOWN;

// Records `state`; reports it unless in console mode or without a status
// handle. Pending states take the next check-point and accept the controls,
// RUNNING accepts them with check-point 0 and wait hint 0, STOPPED accepts none.
void ReportServiceStatus(plat::DWORD state, plat::DWORD exit_code, plat::DWORD wait_hint);
// Reports the recorded state again (INTERROGATE), exit code 0.
void ReportCurrentServiceStatus(plat::DWORD wait_hint);
// START_PENDING becomes RUNNING and is reported, in one step with respect to
// the other reports; false, and nothing changes, when a stop came first.
bool ReportRunningIfStartPending();

plat::DWORD service_state();
void set_console_mode(bool console);
bool console_mode();
// The handle from the control-handler registration; null before it.
void set_service_status_handle(plat::SERVICE_STATUS_HANDLE handle);
plat::SERVICE_STATUS_HANDLE service_status_handle();
