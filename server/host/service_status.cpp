/*
 * Keeps the process's service state and builds the status records for the service control manager.
 * The report functions hold report_mutex while they record or read the state and pass it to send,
 * so no other report can slip in between. Recording comes before send decides whether anything
 * goes out. The accessors read the atomics without the mutex.
 */
#include "server/host/service_status.h"

#include <atomic>

#include "platform/annotated_mutex.h"

namespace {

std::atomic<plat::SERVICE_STATUS_HANDLE> status_handle{nullptr};
std::atomic<bool> console{false};
std::atomic<plat::DWORD> state{plat::SERVICE_STOPPED};
std::atomic<plat::DWORD> next_check_point{1};  // never reset
AnnotatedMutex report_mutex;                   // one record-and-send at a time

bool is_pending(plat::DWORD value) {
  return value == plat::SERVICE_START_PENDING || value == plat::SERVICE_STOP_PENDING;
}

// Sends `current` (already recorded) by the table of check-points and controls.
void send(plat::DWORD current, plat::DWORD exit_code, plat::DWORD wait_hint)
    DRAVO_REQUIRES(report_mutex) {
  // Returning here uses up no check-point.
  if (console || status_handle == nullptr) return;
  plat::SERVICE_STATUS status{};
  status.dwServiceType = plat::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = current;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = 0;
  status.dwWaitHint = current == plat::SERVICE_RUNNING ? 0 : wait_hint;
  const bool counted = current != plat::SERVICE_STOPPED && current != plat::SERVICE_RUNNING;
  // The old value is sent and the counter then moves on: the first pending report carries 1, the
  // next 2.
  status.dwCheckPoint = counted ? next_check_point++ : 0;
  status.dwControlsAccepted =
      is_pending(current) || current == plat::SERVICE_RUNNING ? kAcceptedControls : 0;
  plat::SetServiceStatus(status_handle, &status);
}

}  // namespace

void ReportServiceStatus(plat::DWORD new_state, plat::DWORD exit_code, plat::DWORD wait_hint) {
  AnnotatedLock lock(report_mutex);
  state = new_state;
  send(new_state, exit_code, wait_hint);
}

void ReportCurrentServiceStatus(plat::DWORD wait_hint) {
  AnnotatedLock lock(report_mutex);
  send(state, 0, wait_hint);
}

bool ReportRunningIfStartPending() {
  AnnotatedLock lock(report_mutex);
  plat::DWORD expected = plat::SERVICE_START_PENDING;
  // The exchange succeeds from START_PENDING alone, so a STOP_PENDING recorded during start-up is
  // never overwritten by RUNNING.
  if (!state.compare_exchange_strong(expected, plat::SERVICE_RUNNING)) return false;
  send(plat::SERVICE_RUNNING, 0, 0);
  return true;
}

plat::DWORD service_state() { return state; }
void set_console_mode(bool value) { console = value; }
bool console_mode() { return console; }
void set_service_status_handle(plat::SERVICE_STATUS_HANDLE handle) { status_handle = handle; }
plat::SERVICE_STATUS_HANDLE service_status_handle() { return status_handle; }
