#include "server/host/service_status.h"

#include <atomic>

namespace {

std::atomic<plat::SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::atomic<bool> console{false};
std::atomic<plat::DWORD> state{plat::SERVICE_STOPPED};
std::atomic<plat::DWORD> next_check_point{1};  // never reset

bool is_pending(plat::DWORD value) {
  return value == plat::SERVICE_START_PENDING || value == plat::SERVICE_STOP_PENDING;
}

}  // namespace

void ReportServiceStatus(plat::DWORD new_state, plat::DWORD exit_code, plat::DWORD wait_hint) {
  state = new_state;
  if (console || status_handle == nullptr) return;
  plat::SERVICE_STATUS status{};
  status.dwServiceType = plat::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = new_state;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = 0;
  status.dwWaitHint = new_state == plat::SERVICE_RUNNING ? 0 : wait_hint;
  const bool counted = new_state != plat::SERVICE_STOPPED && new_state != plat::SERVICE_RUNNING;
  status.dwCheckPoint = counted ? next_check_point++ : 0;
  status.dwControlsAccepted =
      is_pending(new_state) || new_state == plat::SERVICE_RUNNING ? kAcceptedControls : 0;
  plat::SetServiceStatus(status_handle, &status);
}

plat::DWORD service_state() { return state; }
void set_console_mode(bool value) { console = value; }
bool console_mode() { return console; }
void set_service_status_handle(plat::SERVICE_STATUS_HANDLE handle) { status_handle = handle; }
plat::SERVICE_STATUS_HANDLE service_status_handle() { return status_handle; }
