/*
 * Matches device events to registrations and passes them to services and windows. Registering
 * checks the filter and the recipient, stores the registration under a new handle and makes sure
 * the device-event thread runs. That thread polls for events and routes each one: power events go
 * straight to the two managers, the others to every matching registration. One mutex guards the
 * registrations, a second one the start and stop of the thread.
 */
#include "platform/sim/services/notification_hub.h"

#include <cstring>

#include "platform/sim/services/broadcast_records.h"
#include "platform/sim/services/last_error.h"
#include "platform/sim/services/service_control_manager.h"
#include "platform/sim/services/window_manager.h"

namespace sim {
namespace {

// Also how often the shared state is looked at for other processes' changes.
constexpr std::chrono::milliseconds kPollInterval{20};

// A zero wait makes the call return at once when the queue is empty, which ends the loop.
void drop_queued_events() {
  while (next_device_event(std::chrono::milliseconds(0))) {
  }
}

plat::HDEVNOTIFY as_handle(std::uintptr_t id) { return to_handle<plat::HDEVNOTIFY>(id); }

}  // namespace

NotificationHub& NotificationHub::instance() {
  static NotificationHub hub;
  return hub;
}

// Everything the device-event thread uses is built before the hub, so it is
// destroyed after the hub has joined the thread.
NotificationHub::NotificationHub() {
  drop_queued_events();
  ServiceControlManager::instance();
  WindowManager::instance();
}

// The thread sees the stop request only between two rounds, so the join can last a poll interval
// plus the routing of one event.
NotificationHub::~NotificationHub() {
  AnnotatedLock lock(thread_mutex_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void NotificationHub::ensure_running() {
  // Testing and starting under one lock keeps two callers from both starting a thread.
  AnnotatedLock lock(thread_mutex_);
  if (thread_.joinable()) return;
  // Both steps come before the thread exists, so it can't route an event left over from earlier.
  drop_queued_events();
  follow_shared_changes(true);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void NotificationHub::run(std::stop_token stop) {
  // Each round looks at the shared state first and then waits up to 20 ms for an event, so changes
  // by other processes are noticed even when the queue stays empty.
  while (!stop.stop_requested()) {
    follow_shared_changes(false);
    if (std::optional<DeviceEvent> event = next_device_event(kPollInterval)) route(*event);
  }
}

void NotificationHub::fail_registration(NotifyFilter filter, plat::DWORD error) {
  failures_.set(filter, error);
}

// Fills in the filter, plus the interface class or the device, from the caller's untyped record.
// The size in the header must be verified before the record is read as its larger type.
plat::DWORD NotificationHub::check_filter(const void* filter, Registration& r) const {
  if (!filter) return plat::ERROR_INVALID_PARAMETER;
  plat::DEV_BROADCAST_HDR head;
  std::memcpy(&head, filter, sizeof head);
  if (head.dbch_devicetype == plat::DBT_DEVTYP_DEVICEINTERFACE) {
    if (head.dbch_size < sizeof(plat::DEV_BROADCAST_DEVICEINTERFACE_W)) return plat::ERROR_INVALID_DATA;
    r.filter = NotifyFilter::DeviceInterface;
    r.interface_class = static_cast<const plat::DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid;
    return plat::NO_ERROR;
  }
  if (head.dbch_devicetype == plat::DBT_DEVTYP_HANDLE) {
    // Measured up to dbch_data, not the whole struct, because that trailing part is not needed to
    // register.
    if (head.dbch_size < offsetof(plat::DEV_BROADCAST_HANDLE, dbch_data)) return plat::ERROR_INVALID_DATA;
    r.filter = NotifyFilter::Handle;
    r.device = static_cast<const plat::DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
    if (!r.device || r.device == plat::INVALID_HANDLE_VALUE) return plat::ERROR_INVALID_HANDLE;
    return plat::NO_ERROR;
  }
  return plat::ERROR_INVALID_DATA;
}

plat::DWORD NotificationHub::register_notification(plat::HANDLE recipient, const void* filter,
                                                   plat::DWORD flags,
                                                   plat::HDEVNOTIFY* registration) {
  // Zeroed first, so the fields that belong to the other kind of filter have a defined value.
  Registration r{};
  r.recipient = recipient;
  r.service = (flags & plat::DEVICE_NOTIFY_SERVICE_HANDLE) != 0;
  r.all_classes = (flags & plat::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  // Comes first because the injected failure below is looked up by the filter this call
  // determines. A malformed filter is therefore reported ahead of an injected error.
  if (const plat::DWORD error = check_filter(filter, r)) return error;
  {
    AnnotatedLock lock(mutex_);
    if (const plat::DWORD error = failures_.get(r.filter)) return error;
    // The flag alone decides how the recipient handle is read; a window passed with the service
    // flag is refused as an invalid handle.
    if (r.service && !ServiceControlManager::instance().is_status_handle(
                         static_cast<plat::SERVICE_STATUS_HANDLE>(recipient)))
      return plat::ERROR_INVALID_HANDLE;
    if (!r.service && !WindowManager::instance().is_window(static_cast<plat::HWND>(recipient)))
      return plat::ERROR_INVALID_WINDOW_HANDLE;
    *registration = registrations_.add<plat::HDEVNOTIFY>(r);
  }
  // Called after the block has released the registration mutex, so the two mutexes are not held
  // together here.
  ensure_running();
  return plat::NO_ERROR;
}

plat::DWORD NotificationHub::unregister_notification(plat::HDEVNOTIFY registration) {
  AnnotatedLock lock(mutex_);
  return registrations_.remove(registration) ? plat::NO_ERROR : plat::ERROR_INVALID_HANDLE;
}

bool NotificationHub::is_registered(plat::HDEVNOTIFY registration) const {
  AnnotatedLock lock(mutex_);
  return registrations_.find(registration) != nullptr;
}

void NotificationHub::route(const DeviceEvent& event) {
  // Handled before the lock is taken, since power events don't consult the registrations.
  if (event.kind == DeviceEvent::Kind::Power) {
    ServiceControlManager::instance().send_control(plat::SERVICE_CONTROL_POWEREVENT,
                                                   event.power_event);
    WindowManager::instance().broadcast(plat::WM_POWERBROADCAST, event.power_event);
    return;
  }
  // Held during the whole delivery so that no registration is added or removed while the table is
  // being walked.
  AnnotatedLock lock(mutex_);
  if (event.kind == DeviceEvent::Kind::DriverCustom)
    deliver_driver_event(event);
  else
    deliver_interface_event(event);
}

// DiskArrival is reported as an arrival and any other kind that gets here as a completed removal.
void NotificationHub::deliver_interface_event(const DeviceEvent& event) {
  const plat::DWORD type = event.kind == DeviceEvent::Kind::DiskArrival
                               ? plat::DBT_DEVICEARRIVAL
                               : plat::DBT_DEVICEREMOVECOMPLETE;
  // Each match gets a record of its own, because delivery moves the record away. A registration
  // for all classes matches whatever class its filter named.
  registrations_.for_each([&](std::uintptr_t id, const Registration& r) {
    if (r.filter == NotifyFilter::DeviceInterface &&
        (r.all_classes || r.interface_class == event.interface_class))
      deliver(as_handle(id), r, type, device_interface_record(event.interface_class, event.device_path));
  });
}

// The event is not compared with the registered device. Each record carries the device and the
// registration handle of its own recipient.
void NotificationHub::deliver_driver_event(const DeviceEvent& event) {
  registrations_.for_each([&](std::uintptr_t id, const Registration& r) {
    if (r.filter == NotifyFilter::Handle)
      deliver(as_handle(id), r, plat::DBT_CUSTOMEVENT,
              driver_event_record(r.device, as_handle(id), event.custom_kind, event.nqn));
  });
}

// The registration's handle travels with the record, so a queued record can still be tied to its
// registration.
void NotificationHub::deliver(plat::HDEVNOTIFY id, const Registration& r, plat::DWORD event_type,
                              std::vector<std::uint8_t> record) {
  if (r.service)
    ServiceControlManager::instance().deliver_device_event(
        static_cast<plat::SERVICE_STATUS_HANDLE>(r.recipient), id, event_type, std::move(record));
  else
    WindowManager::instance().send(static_cast<plat::HWND>(r.recipient), plat::WM_DEVICECHANGE,
                                   event_type, std::move(record), id);
}

}  // namespace sim

namespace plat {

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  HDEVNOTIFY registration = nullptr;
  const DWORD error =
      sim::NotificationHub::instance().register_notification(recipient, filter, flags, &registration);
  return error ? sim::fail_with<HDEVNOTIFY>(error, nullptr) : registration;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  return sim::result_of(sim::NotificationHub::instance().unregister_notification(handle));
}

}  // namespace plat
