// The notification hub: device-notification registrations, and the device-event
// thread that takes the machine's queued events (platform/sim/device_events.h)
// and hands each, in the platform's record layout, to the recipients registered
// for it at that moment; events nobody is registered for are dropped.
//
//   sim::NotificationHub::instance().fail_registration(sim::NotifyFilter::Handle,
//                                                      plat::ERROR_ACCESS_DENIED);
//   sim::post_device_event({sim::DeviceEvent::Kind::DriverCustom, {}, {}, 0, nqn});
//
// Recipients take their events one at a time on their own thread: a service on
// its dispatcher thread, a window inside its thread's GetMessageW. A record
// queued for a registration that is gone before it is taken is dropped.
// The thread also takes over the device changes other processes write to the
// machine's shared state (sim::follow_shared_changes), from its start on.
// Power events need no registration: the running service gets them when it
// accepts SERVICE_ACCEPT_POWEREVENT, every window gets WM_POWERBROADCAST.
// Every registration for a device handle counts as one on the storage driver's
// device: the machine has one driver, and HANDLE values stay opaque here.
//
// Lock order: the hub's mutex before those of ServiceControlManager and
// WindowManager; neither calls the hub while holding its own.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/device_events.h"
#include "platform/sim/services/call_errors.h"
#include "platform/sim/services/handle_table.h"
#include "platform/win32_notify.h"

namespace sim {

enum class NotifyFilter { DeviceInterface, Handle };

class NotificationHub {
 public:
  static NotificationHub& instance();

  // Makes registrations with that filter fail with `error` until cleared with 0.
  void fail_registration(NotifyFilter filter, plat::DWORD error);

  // The platform calls; Win32 error numbers.
  plat::DWORD register_notification(plat::HANDLE recipient, const void* filter, plat::DWORD flags,
                                    plat::HDEVNOTIFY* registration);
  plat::DWORD unregister_notification(plat::HDEVNOTIFY registration);
  bool is_registered(plat::HDEVNOTIFY registration) const;

  // Starts the device-event thread, when not yet running, for a recipient that
  // appears (a dispatcher, a window, a registration). Events queued before it
  // started are dropped: nobody was there to receive them.
  void ensure_running();

  ~NotificationHub();

 private:
  struct Registration {
    plat::HANDLE recipient;
    bool service;  // recipient is a service status handle, else a window
    NotifyFilter filter;
    plat::GUID interface_class;  // DeviceInterface
    bool all_classes;            // DeviceInterface
    plat::HANDLE device;         // Handle
  };

  NotificationHub();
  void run(std::stop_token stop);
  void route(const DeviceEvent& event);
  void deliver_interface_event(const DeviceEvent& event) DRAVO_REQUIRES(mutex_);
  void deliver_driver_event(const DeviceEvent& event) DRAVO_REQUIRES(mutex_);
  void deliver(plat::HDEVNOTIFY id, const Registration& r, plat::DWORD event_type,
               std::vector<std::uint8_t> record);
  plat::DWORD check_filter(const void* filter, Registration& r) const;

  mutable AnnotatedMutex mutex_;
  HandleTable<Registration> registrations_ DRAVO_GUARDED_BY(mutex_){0xDE0010};
  CallErrors<NotifyFilter, 2, plat::DWORD> failures_;
  AnnotatedMutex thread_mutex_;
  std::jthread thread_ DRAVO_GUARDED_BY(thread_mutex_);  // declared last, stopped and joined first
};

}  // namespace sim
