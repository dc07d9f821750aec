/*
 * Runs the server as a Windows service and turns the service manager's controls into actions on
 * it. RunServiceDispatcher hands ServiceMain to the dispatcher and blocks there. ServiceMain
 * registers the control handler, stores its handle and stays in RunServer while the service lives.
 * The handle has to be stored before the first report, since a report without one is not sent.
 * STOP and PRESHUTDOWN both lead to StopService.
 */
#include "server/host/service_host.h"

#include <thread>

#include <spdlog/spdlog.h>

#include "platform/sc_handle.h"
#include "server/core/service_clock.h"
#include "server/host/device_notify.h"
#include "server/host/server_run.h"
#include "server/host/service_event_log.h"
#include "server/host/service_status.h"

namespace {

constexpr plat::DWORD kStartStopWaitHint = 120000;  // ms: start-up, and a stop
constexpr plat::DWORD kPendingWaitHint = 60000;     // ms: interrogate and pre-shutdown
constexpr plat::DWORD kPreShutdownTimeout = 120000;
constexpr int kPreShutdownRepeats = 20;  // after the first report, one a second

// A failure is logged and start-up goes on. When the manager cannot be opened, service is null
// too, so one check covers the three calls.
void set_preshutdown_timeout() {
  const ScHandle manager(plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS));
  const ScHandle service(
      manager ? plat::OpenServiceW(manager.get(), kServiceName, plat::SERVICE_ALL_ACCESS) : nullptr);
  plat::SERVICE_PRESHUTDOWN_INFO info{kPreShutdownTimeout};
  if (!service ||
      !plat::ChangeServiceConfig2W(service.get(), plat::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    spdlog::error("ChangeServiceConfig2 failed, LastError={}", plat::GetLastError());
}

void prepare_shutdown() {
  ReportServiceStatus(plat::SERVICE_STOP_PENDING, 0, kPendingWaitHint);
  // One report before the loop and 20 inside it make 21. Each takes a new check-point, which shows
  // the manager that the stop still advances.
  for (int i = 0; i < kPreShutdownRepeats; ++i) {
    std::this_thread::sleep_for(service_preshutdown_interval());
    ReportServiceStatus(plat::SERVICE_STOP_PENDING, 0, kPendingWaitHint);
  }
  StopService();
}

}  // namespace

int RunServiceDispatcher() {
  static plat::WCHAR name[] = u"DravoServer";
  const plat::SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!plat::StartServiceCtrlDispatcherW(table)) {
    spdlog::error("StartServiceCtrlDispatcher failed: {}", plat::GetLastError());
    ReportSvcEvent("StartServiceCtrlDispatcher");
  }
  return 0;
}

void ServiceMain(plat::DWORD, plat::LPWSTR*) {
  set_preshutdown_timeout();
  const plat::SERVICE_STATUS_HANDLE handle =
      plat::RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
  if (!handle) {
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", plat::GetLastError());
    ReportSvcEvent("RegisterServiceCtrlHandlerEx");
    return;
  }
  set_service_status_handle(handle);
  ReportServiceStatus(plat::SERVICE_START_PENDING, 0, kStartStopWaitHint);
  RunServer();  // it reports STOPPED
}

plat::DWORD ServiceCtrlHandler(plat::DWORD control, plat::DWORD event_type,
                               plat::LPVOID event_data, plat::LPVOID) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case plat::SERVICE_CONTROL_STOP:
      StopService();
      break;
    case plat::SERVICE_CONTROL_INTERROGATE:
      ReportCurrentServiceStatus(kPendingWaitHint);
      break;
    case plat::SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case plat::SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type);
      break;
    case plat::SERVICE_CONTROL_PRESHUTDOWN:
      prepare_shutdown();
      break;
    default:
      break;
  }
  return plat::NO_ERROR;
}

void StopService() {
  if (!current_service_can_stop()) return;
  // Recorded before the server is shut down, so that a run still starting up finds STOP_PENDING
  // and ReportRunningIfStartPending returns false.
  ReportServiceStatus(plat::SERVICE_STOP_PENDING, 0, kStartStopWaitHint);
  UnregisterDeviceNotify();
  shutdown_current_server();
}
