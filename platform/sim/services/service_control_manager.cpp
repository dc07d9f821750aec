/*
 * Runs one service at a time inside the calling process. run_dispatcher starts the service's main
 * function on a new thread and keeps its own thread in serve_controls, which passes queued
 * controls to the handler. The service must call register_handler before set_status, since the
 * handle it gets there is what set_status checks. mutex_ guards the state these threads share, and
 * changed_ wakes both the dispatcher loop and wait_for_state.
 */
#include "platform/sim/services/service_control_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/sim/services/notification_hub.h"
#include "platform/sim/services/service_status_file.h"
#include "platform/sim/wide_text.h"

namespace sim {
namespace {

bool is_user_control(plat::DWORD control) { return control >= 128 && control <= 255; }

// The status bit a service must report to receive a control. 0 means that no bit admits it; device
// events end there, so send_control refuses them.
plat::DWORD accept_flag(plat::DWORD control) {
  switch (control) {
    case plat::SERVICE_CONTROL_STOP: return plat::SERVICE_ACCEPT_STOP;
    case plat::SERVICE_CONTROL_PAUSE:
    case plat::SERVICE_CONTROL_CONTINUE: return plat::SERVICE_ACCEPT_PAUSE_CONTINUE;
    case plat::SERVICE_CONTROL_SHUTDOWN: return plat::SERVICE_ACCEPT_SHUTDOWN;
    case plat::SERVICE_CONTROL_POWEREVENT: return plat::SERVICE_ACCEPT_POWEREVENT;
    case plat::SERVICE_CONTROL_PRESHUTDOWN: return plat::SERVICE_ACCEPT_PRESHUTDOWN;
    default: return 0;
  }
}

// The service named by the start marker, when the table has it.
const plat::SERVICE_TABLE_ENTRYW* started_entry(const plat::SERVICE_TABLE_ENTRYW* table) {
  const char* marker = std::getenv(kServiceStartMarker);
  if (!marker || !*marker) return nullptr;
  // The table ends at the entry with a null name.
  for (; table->lpServiceName; ++table)
    if (equal_ignoring_case(to_utf8(wide_view(table->lpServiceName)), marker)) return table;
  return nullptr;
}

}  // namespace

ServiceControlManager& ServiceControlManager::instance() {
  static ServiceControlManager scm;
  return scm;
}

bool ServiceControlManager::accepts(plat::DWORD control) const {
  if (control == plat::SERVICE_CONTROL_INTERROGATE || is_user_control(control)) return true;
  // Only the latest report counts, and before the first one nothing is accepted here. With STOP
  // and SHUTDOWN reported (0x1 | 0x4 = 0x5), a shutdown passes (0x5 & 0x4), while a pause needs
  // 0x2 and is refused.
  const plat::DWORD accepted = history_.empty() ? 0 : history_.back().status.dwControlsAccepted;
  const plat::DWORD flag = accept_flag(control);
  return flag != 0 && (accepted & flag) != 0;
}

plat::DWORD ServiceControlManager::send_control(plat::DWORD control, plat::DWORD event_type) {
  AnnotatedLock lock(mutex_);
  const bool stopped =
      !history_.empty() && history_.back().status.dwCurrentState == plat::SERVICE_STOPPED;
  if (!dispatching_ || !handler_ || stopped) return plat::ERROR_SERVICE_NOT_ACTIVE;
  if (!accepts(control)) return plat::ERROR_INVALID_SERVICE_CONTROL;
  // Success means queued, not handled. The null registration makes serve_controls skip its
  // registration check.
  controls_.push_back({control, event_type, {}, nullptr});
  changed_.notify_all();
  return plat::NO_ERROR;
}

std::vector<StatusReport> ServiceControlManager::status_history() const {
  AnnotatedLock lock(mutex_);
  return history_;
}

bool ServiceControlManager::wait_for_state(plat::DWORD state,
                                           std::chrono::milliseconds timeout) const {
  const auto reached = [&]() DRAVO_REQUIRES(mutex_) {
    return !history_.empty() && history_.back().status.dwCurrentState == state;
  };
  // One fixed deadline, so wake-ups for other changes do not prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  AnnotatedLock lock(mutex_);
  while (!reached())
    if (lock.wait_until(changed_, deadline) == std::cv_status::timeout) return reached();
  return true;
}

void ServiceControlManager::fail_call(ScmCall call, plat::DWORD error) { failures_.set(call, error); }

plat::DWORD ServiceControlManager::injected_failure(ScmCall call) const { return failures_.get(call); }

plat::DWORD ServiceControlManager::run_dispatcher(const plat::SERVICE_TABLE_ENTRYW* table) {
  if (!table) return plat::ERROR_INVALID_PARAMETER;
  const plat::SERVICE_TABLE_ENTRYW* entry = started_entry(table);
  if (!entry) return plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  {
    // The lock covers only the reset. It must be released before the service thread starts,
    // because that thread takes it in register_handler and set_status.
    AnnotatedLock lock(mutex_);
    if (dispatching_) return plat::ERROR_SERVICE_ALREADY_RUNNING;
    dispatching_ = true;
    service_name_ = wide_view(entry->lpServiceName);
    ++run_;
    status_handle_ = nullptr;
    handler_ = nullptr;
    context_ = nullptr;
    service_ended_ = false;
    controls_.clear();
    // Cleared at the start of a run and not at its end, so the reports stay readable afterwards.
    history_.clear();
  }
  NotificationHub::instance().ensure_running();

  // The service main function gets the service name as its only argument.
  std::u16string name(wide_view(entry->lpServiceName));
  // The service thread uses name and argv by reference; both stay alive because it is joined
  // before this function returns.
  plat::LPWSTR argv[] = {name.data(), nullptr};
  std::thread service_thread([&] {
    entry->lpServiceProc(1, argv);
    // Set under the lock, so serve_controls cannot miss the change between its test and its wait.
    AnnotatedLock lock(mutex_);
    service_ended_ = true;
    changed_.notify_all();
  });
  serve_controls();
  service_thread.join();

  // A control can still be queued after serve_controls returns, so the queue is emptied again.
  // Clearing status_handle_ ends the validity of this run's handle.
  AnnotatedLock lock(mutex_);
  dispatching_ = false;
  status_handle_ = nullptr;
  handler_ = nullptr;
  controls_.clear();
  return plat::NO_ERROR;
}

void ServiceControlManager::serve_controls() {
  for (;;) {
    Control control;
    plat::LPHANDLER_FUNCTION_EX handler;
    plat::LPVOID context;
    {
      AnnotatedLock lock(mutex_);
      while (controls_.empty() && !service_ended_) lock.wait(changed_);
      // Controls queued before the service ended are still delivered; the loop stops only once
      // none is left.
      if (controls_.empty()) return;
      control = std::move(controls_.front());
      controls_.pop_front();
      // Copied so that the handler runs without the lock; it may call set_status, which takes
      // mutex_ itself.
      handler = handler_;
      context = context_;
    }
    if (control.registration && !NotificationHub::instance().is_registered(control.registration))
      continue;  // unregistered while queued
    // Never null here: controls are queued only while a handler is set. The data pointer is good
    // only during the call, as control goes away with this pass.
    handler(control.control, control.event_type,
            control.data.empty() ? nullptr : control.data.data(), context);
  }
}

// Valid only during a dispatcher run and for the service being run. The handle follows from run_,
// which is 1 in the first run: 0x5C00000 + 1 * 0x10 = 0x5C00010, then 0x5C00020 in the second.
// Registering again in one run replaces the handler and keeps the handle.
plat::DWORD ServiceControlManager::register_handler(std::u16string_view service_name,
                                                    plat::LPHANDLER_FUNCTION_EX handler,
                                                    plat::LPVOID context,
                                                    plat::SERVICE_STATUS_HANDLE* handle) {
  if (const plat::DWORD error = failures_.get(ScmCall::RegisterHandler)) return error;
  AnnotatedLock lock(mutex_);
  if (!handler) return plat::ERROR_INVALID_PARAMETER;
  if (!dispatching_ || !equal_ignoring_case(to_utf8(service_name), to_utf8(service_name_)))
    return plat::ERROR_SERVICE_NOT_IN_EXE;
  // One handle value per dispatcher run, so a handle of an earlier run is refused.
  status_handle_ = reinterpret_cast<plat::SERVICE_STATUS_HANDLE>(0x5C00000 + run_ * 0x10);
  handler_ = handler;
  context_ = context;
  *handle = status_handle_;
  return plat::NO_ERROR;
}

plat::DWORD ServiceControlManager::set_status(plat::SERVICE_STATUS_HANDLE handle,
                                              const plat::SERVICE_STATUS& status) {
  if (status.dwCurrentState < plat::SERVICE_STOPPED || status.dwCurrentState > plat::SERVICE_PAUSED)
    return plat::ERROR_INVALID_DATA;
  AnnotatedLock lock(mutex_);
  // Null needs its own test, since status_handle_ is null until registration and would match it.
  if (!dispatching_ || !handle || handle != status_handle_) return plat::ERROR_INVALID_HANDLE;
  // History and file change under one lock, so reports reach both in the same order and a waiter
  // that sees the new state finds it in the file too.
  history_.push_back({status, std::chrono::steady_clock::now()});
  write_service_state(to_utf8(service_name_), status.dwCurrentState, identify(::getpid()));
  changed_.notify_all();
  return plat::NO_ERROR;
}

bool ServiceControlManager::is_status_handle(plat::SERVICE_STATUS_HANDLE handle) const {
  AnnotatedLock lock(mutex_);
  return dispatching_ && handle && handle == status_handle_;
}

void ServiceControlManager::deliver_device_event(plat::SERVICE_STATUS_HANDLE handle,
                                                 plat::HDEVNOTIFY registration,
                                                 plat::DWORD event_type,
                                                 std::vector<std::uint8_t> record) {
  AnnotatedLock lock(mutex_);
  // An event for another handle is dropped silently. The accepted controls are not consulted, as
  // registration is what admits device events.
  if (!dispatching_ || !handler_ || handle != status_handle_) return;
  controls_.push_back(
      {plat::SERVICE_CONTROL_DEVICEEVENT, event_type, std::move(record), registration});
  changed_.notify_all();
}

}  // namespace sim
