// The program as the Windows service "DravoServer": the control dispatcher on
// the main thread, the service main function (and with it the whole server
// run) on the dispatcher's service thread, and the control handler, which the
// dispatcher calls one control at a time on the main thread.
//
//   return RunServiceDispatcher();   // the verb none, or "-p N"
//
// Service-mode states: START_PENDING (check-point 1 on the first start) →
// RUNNING → STOP_PENDING → STOPPED. A stop during start-up leaves
// STOP_PENDING, and the run skips RUNNING (service_status.h).
#pragma once

#include "platform/win32_service.h"

// Runs the dispatcher until the service has stopped. When it cannot start (a
// program not started by the service control manager: 1063) the failure is
// logged and written to the event log. Always 0.
int RunServiceDispatcher();

// The service entry: sets the pre-shutdown time-out, registers the control
// handler, reports START_PENDING and runs the server. Arguments unused.
void ServiceMain(plat::DWORD argc, plat::LPWSTR* argv);

// STOP, INTERROGATE, device and power events, and PRESHUTDOWN (21 STOP_PENDING
// reports one second apart, then the stop). NO_ERROR for every control.
plat::DWORD ServiceCtrlHandler(plat::DWORD control, plat::DWORD event_type,
                               plat::LPVOID event_data, plat::LPVOID context);

// The stop step: unless the core refuses to stop (it logs why, and then nothing
// changes), STOP_PENDING, the device notifications unregistered, and the gRPC
// server shut down, which ends the server run's wait.
void StopService();
