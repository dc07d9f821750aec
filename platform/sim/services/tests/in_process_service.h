// A service running in the test process the way the service control manager
// starts one: the start marker set, the dispatcher on a thread of its own (the
// service program's main thread). Its handler passes every control to
// `on_control`; its main function reports START_PENDING (check-point 1) and
// RUNNING accepting `accepted`, and on a STOP reports STOP_PENDING (check-point 2)
// and STOPPED. One at a time.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/service_control_manager.h"
#include "platform/win32_service.h"

namespace sim_test {

inline constexpr char16_t kProbeService[] = u"DravoProbe";

class InProcessService {
 public:
  using ControlFn = std::function<void(plat::DWORD control, plat::DWORD event_type, void* data)>;

  explicit InProcessService(ControlFn on_control,
                            plat::DWORD accepted = plat::SERVICE_ACCEPT_STOP |
                                                   plat::SERVICE_ACCEPT_POWEREVENT |
                                                   plat::SERVICE_ACCEPT_PRESHUTDOWN)
      : on_control_(std::move(on_control)), accepted_(accepted) {
    current_ = this;
    ::setenv(sim::kServiceStartMarker, "DravoProbe", 1);
    dispatcher_ = std::thread([this] {
      static plat::WCHAR name[] = u"DravoProbe";
      const plat::SERVICE_TABLE_ENTRYW table[] = {{name, &service_main}, {nullptr, nullptr}};
      dispatcher_result_ = plat::StartServiceCtrlDispatcherW(table);
    });
    sim::ServiceControlManager::instance().wait_for_state(plat::SERVICE_RUNNING, std::chrono::seconds(10));
  }

  ~InProcessService() {
    sim::ServiceControlManager::instance().send_control(plat::SERVICE_CONTROL_STOP);
    join();
  }

  // Waits for the dispatcher to return; its result.
  plat::BOOL join() {
    if (dispatcher_.joinable()) dispatcher_.join();
    ::unsetenv(sim::kServiceStartMarker);
    return dispatcher_result_;
  }

  plat::SERVICE_STATUS_HANDLE status_handle() const { return status_handle_; }
  std::thread::id dispatcher_thread() const { return dispatcher_.get_id(); }

 private:
  static void report(plat::DWORD state, plat::DWORD check_point, plat::DWORD accepted) {
    plat::SERVICE_STATUS s{plat::SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, check_point,
                           state == plat::SERVICE_START_PENDING ? 120000u : 0u};
    plat::SetServiceStatus(current_->status_handle_, &s);
  }

  static void service_main(plat::DWORD, plat::LPWSTR*) {
    InProcessService* self = current_;
    self->status_handle_ = plat::RegisterServiceCtrlHandlerExW(kProbeService, &handler, self);
    if (!self->status_handle_) return;
    report(plat::SERVICE_START_PENDING, 1, self->accepted_);
    report(plat::SERVICE_RUNNING, 0, self->accepted_);
    {
      AnnotatedLock lock(self->mutex_);
      while (!self->stop_requested_) lock.wait(self->stop_);
    }
    report(plat::SERVICE_STOP_PENDING, 2, 0);
    report(plat::SERVICE_STOPPED, 0, 0);
  }

  static plat::DWORD handler(plat::DWORD control, plat::DWORD event_type, void* data, void* context) {
    auto* self = static_cast<InProcessService*>(context);
    self->on_control_(control, event_type, data);
    if (control == plat::SERVICE_CONTROL_STOP) {
      AnnotatedLock lock(self->mutex_);
      self->stop_requested_ = true;
      self->stop_.notify_all();
    }
    return plat::NO_ERROR;
  }

  static inline InProcessService* current_ = nullptr;

  ControlFn on_control_;
  plat::DWORD accepted_;
  plat::SERVICE_STATUS_HANDLE status_handle_ = nullptr;  // set by the service thread before RUNNING
  AnnotatedMutex mutex_;
  std::condition_variable stop_;
  bool stop_requested_ DRAVO_GUARDED_BY(mutex_) = false;
  plat::BOOL dispatcher_result_ = plat::FALSE;
  std::thread dispatcher_;
};

}  // namespace sim_test
