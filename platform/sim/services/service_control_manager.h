// The service control manager's side of a service running in this process: the
// dispatcher that StartServiceCtrlDispatcherW runs, the controls sent to the
// service, and every status report it made.
//
//   sim::ServiceControlManager& scm = sim::ServiceControlManager::instance();
//   scm.wait_for_state(plat::SERVICE_RUNNING, 5s);
//   scm.send_control(plat::SERVICE_CONTROL_STOP);
//
// A program counts as started by the service control manager when its
// environment carries kServiceStartMarker naming the service; the simulated
// manager sets it when it starts a service program (service_program.h).
//
// Controls are queued and handed to the service's handler one at a time, in the
// order sent, on the dispatcher's thread. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/call_errors.h"
#include "platform/win32_notify.h"
#include "platform/win32_service.h"

namespace sim {

inline constexpr const char* kServiceStartMarker = "DRAVO_SIM_SERVICE";

struct StatusReport {
  plat::SERVICE_STATUS status;
  std::chrono::steady_clock::time_point at;
};

// Calls of the service control manager that a test can make fail.
enum class ScmCall { OpenManager, ChangeConfig, RegisterHandler };

class ServiceControlManager {
 public:
  static ServiceControlManager& instance();

  // Queues a control for the running service. ERROR_SERVICE_NOT_ACTIVE when no
  // service runs in this process, it has no handler yet or it reported
  // SERVICE_STOPPED; ERROR_INVALID_SERVICE_CONTROL when its last status does not
  // accept the control (INTERROGATE and user controls 128..255 are always accepted;
  // device events come only from notification registrations).
  plat::DWORD send_control(plat::DWORD control, plat::DWORD event_type = 0);

  // The status reports of the current or last run of the dispatcher, in order.
  std::vector<StatusReport> status_history() const;
  // Waits until the service's last report has `state`; false after `timeout`.
  bool wait_for_state(plat::DWORD state, std::chrono::milliseconds timeout) const;

  // Makes a call fail with `error` until cleared with 0.
  void fail_call(ScmCall call, plat::DWORD error);
  plat::DWORD injected_failure(ScmCall call) const;

  // The platform calls. Each returns a Win32 error number.
  plat::DWORD run_dispatcher(const plat::SERVICE_TABLE_ENTRYW* table);
  plat::DWORD register_handler(std::u16string_view service_name, plat::LPHANDLER_FUNCTION_EX handler,
                               plat::LPVOID context, plat::SERVICE_STATUS_HANDLE* handle);
  plat::DWORD set_status(plat::SERVICE_STATUS_HANDLE handle, const plat::SERVICE_STATUS& status);

  // For the notification hub: the recipient check at registration, and delivery
  // of a device event record (dropped unless `handle` is the running service's).
  bool is_status_handle(plat::SERVICE_STATUS_HANDLE handle) const;
  void deliver_device_event(plat::SERVICE_STATUS_HANDLE handle, plat::HDEVNOTIFY registration,
                            plat::DWORD event_type, std::vector<std::uint8_t> record);

 private:
  struct Control {
    plat::DWORD control;
    plat::DWORD event_type;
    std::vector<std::uint8_t> data;  // the event record, empty for none
    plat::HDEVNOTIFY registration;   // device events: delivered only while registered
  };

  ServiceControlManager() = default;
  bool accepts(plat::DWORD control) const DRAVO_REQUIRES(mutex_);
  void serve_controls();                    // the dispatcher loop

  mutable AnnotatedMutex mutex_;
  mutable std::condition_variable changed_;         // a control, a report or the end
  bool dispatching_ DRAVO_GUARDED_BY(mutex_) = false;
  std::u16string service_name_ DRAVO_GUARDED_BY(mutex_);
  std::uint64_t run_ DRAVO_GUARDED_BY(mutex_) = 0;  // numbers status handles
  plat::SERVICE_STATUS_HANDLE status_handle_ DRAVO_GUARDED_BY(mutex_){};  // null until registered
  plat::LPHANDLER_FUNCTION_EX handler_ DRAVO_GUARDED_BY(mutex_) = nullptr;
  plat::LPVOID context_ DRAVO_GUARDED_BY(mutex_) = nullptr;
  bool service_ended_ DRAVO_GUARDED_BY(mutex_) = false;  // ServiceMain returned
  std::deque<Control> controls_ DRAVO_GUARDED_BY(mutex_);
  std::vector<StatusReport> history_ DRAVO_GUARDED_BY(mutex_);
  CallErrors<ScmCall, 3, plat::DWORD> failures_;
};

}  // namespace sim
