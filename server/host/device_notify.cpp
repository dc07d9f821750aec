/*
 * Registers for disk and driver notifications and turns the records they bring into calls on the
 * core. HandleDeviceEvent picks a decoder by the record's device type; each decoder checks the
 * size it needs, extracts its fields and calls current_service(), dropping the event when there is
 * no core. The two registration handles are shared between registering and unregistering threads
 * under registration_mutex, while the window is a lone atomic that must be set before a
 * console-mode registration reads it.
 */
#include "server/host/device_notify.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "platform/annotated_mutex.h"
#include "platform/win32_interface_classes.h"
#include "server/core/dravo_service.h"
#include "server/host/server_run.h"
#include "server/host/service_status.h"
#include "server/hw/disks/disk_inventory.h"

namespace {

AnnotatedMutex registration_mutex;
plat::HDEVNOTIFY disk_registration DRAVO_GUARDED_BY(registration_mutex) = nullptr;
plat::HDEVNOTIFY driver_registration DRAVO_GUARDED_BY(registration_mutex) = nullptr;
std::atomic<plat::HWND> window{nullptr};

// The record's header and its size, when it has at least `minimum` bytes.
const plat::DEV_BROADCAST_HDR* header_of(const void* record, std::size_t minimum) {
  // The size is the one the record states about itself; the decoders rely on it for every later
  // bound.
  const auto* header = static_cast<const plat::DEV_BROADCAST_HDR*>(record);
  if (!header || header->dbch_size < minimum) return nullptr;
  return header;
}

void handle_driver_event(plat::DWORD event_type, const void* record) {
  const auto* header = header_of(record, sizeof(plat::DEV_BROADCAST_HANDLE));
  if (!header || event_type != plat::DBT_CUSTOMEVENT) return;
  const auto* event = static_cast<const plat::DEV_BROADCAST_HANDLE*>(record);
  // Custom events of other kinds can arrive on the same handle, and their data would not have the
  // layout read below.
  if (!(event->dbch_eventguid == kDriverEventGuid)) return;
  const auto* data = reinterpret_cast<const char*>(event->dbch_data);
  // The payload is a 32-bit kind followed by the name. In the usual 64-bit layout dbch_data starts
  // at byte 52 of a 56-byte structure, so the smallest record accepted leaves 4 bytes, the kind
  // and an empty name; a record of 60 bytes leaves 8, of which 4 are room for the name.
  const std::size_t data_size = header->dbch_size - offsetof(plat::DEV_BROADCAST_HANDLE, dbch_data);
  std::int32_t kind = 0;
  // Copied, not cast, because dbch_data is a plain byte array.
  std::memcpy(&kind, data, sizeof kind);
  // The name ends at its first zero byte, never beyond the record.
  const char* name = data + sizeof kind;
  const std::size_t room = data_size - sizeof kind;
  const std::string text(name, strnlen(name, room));
  if (const auto core = current_service()) core->HandleKernelEvent(kind, text);
}

void handle_disk_event(plat::DWORD event_type, const void* record) {
  // The minimum stops where the name begins, so a record without a name passes and gives an empty
  // path.
  const auto* header =
      header_of(record, offsetof(plat::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
  if (!header) return;
  const auto* bytes = static_cast<const unsigned char*>(record);
  std::string path;
  // Both bytes of a character must lie inside the record. With the name at byte 28 and a size of
  // 33, the characters at 28 and 30 are read and the odd last byte is left alone.
  for (std::size_t at = offsetof(plat::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
       at + sizeof(plat::WCHAR) <= header->dbch_size; at += sizeof(plat::WCHAR)) {
    plat::WCHAR wide;
    std::memcpy(&wide, bytes + at, sizeof wide);
    if (wide == 0) break;
    path.push_back(static_cast<char>(wide & 0xFF));  // the low byte of each wide character
  }
  spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  const auto core = current_service();
  if (!core) return;
  if (event_type == plat::DBT_DEVICEREMOVECOMPLETE) {
    core->handle_disk_removed(path);
  } else if (event_type == plat::DBT_DEVICEARRIVAL) {
    // The subsystem is announced before its disk. When the lookup fails, only that first step is
    // skipped and the disk is still added by its path.
    std::string identity;
    dvapi::PhysicalDriveType type = dvapi::PDT_UNKNOWN;
    if (get_pd_guid_by_devpath(path, identity, type) == 0) core->handle_nvme_subsys_added(identity);
    core->handle_disk_added(path);
  }
}

// Reading and clearing happen under one lock, so of two callers one gets the handle and the other
// null.
plat::HDEVNOTIFY take(plat::HDEVNOTIFY& registration) DRAVO_REQUIRES(registration_mutex) {
  plat::HDEVNOTIFY taken = registration;
  registration = nullptr;
  return taken;
}

}  // namespace

bool RegisterDeviceNotify(plat::HANDLE driver_handle) {
  // A status handle alone is not enough: console mode overrides it. The flags below must match
  // this choice, since they tell the system which kind of handle the recipient is.
  const bool service = service_status_handle() != nullptr && !console_mode();
  const plat::HANDLE recipient =
      service ? static_cast<plat::HANDLE>(service_status_handle()) : console_window();
  const plat::DWORD flags =
      service ? plat::DEVICE_NOTIFY_SERVICE_HANDLE : plat::DEVICE_NOTIFY_WINDOW_HANDLE;

  plat::DEV_BROADCAST_DEVICEINTERFACE_W disks{};
  disks.dbcc_size = sizeof disks;
  disks.dbcc_devicetype = plat::DBT_DEVTYP_DEVICEINTERFACE;
  disks.dbcc_classguid = plat::GUID_DEVINTERFACE_DISK;
  plat::HDEVNOTIFY disk = plat::RegisterDeviceNotificationW(recipient, &disks, flags);
  if (!disk) {
    spdlog::error("Failed register disk device interface notify");
    return false;
  }
  {
    // Stored before the driver's registration is tried, so that UnregisterDeviceNotify can still
    // release it if that one fails.
    AnnotatedLock lock(registration_mutex);
    disk_registration = disk;
  }

  plat::DEV_BROADCAST_HANDLE events{};
  events.dbch_size = sizeof events;
  events.dbch_devicetype = plat::DBT_DEVTYP_HANDLE;
  events.dbch_handle = driver_handle;
  events.dbch_eventguid = kDriverEventGuid;
  events.dbch_nameoffset = 0;
  plat::HDEVNOTIFY driver = plat::RegisterDeviceNotificationW(recipient, &events, flags);
  if (!driver) {
    spdlog::error("Failed register device interface notify");
    return false;
  }
  AnnotatedLock lock(registration_mutex);
  driver_registration = driver;
  return true;
}

void UnregisterDeviceNotify() {
  // The mutex covers only the taking of the handles; the system calls run after it is released.
  plat::HDEVNOTIFY driver = nullptr;
  plat::HDEVNOTIFY disk = nullptr;
  {
    AnnotatedLock lock(registration_mutex);
    driver = take(driver_registration);
    disk = take(disk_registration);
  }
  if (driver) plat::UnregisterDeviceNotification(driver);
  if (disk) plat::UnregisterDeviceNotification(disk);
}

void set_console_window(plat::HWND value) { window = value; }
plat::HWND console_window() { return window; }

void HandleDeviceEvent(plat::DWORD event_type, const void* record) {
  // Only the common header is checked here, enough to read the device type; the full size depends
  // on that type.
  const auto* header = header_of(record, sizeof(plat::DEV_BROADCAST_HDR));
  if (!header) return;
  if (header->dbch_devicetype == plat::DBT_DEVTYP_HANDLE)
    handle_driver_event(event_type, record);
  else if (header->dbch_devicetype == plat::DBT_DEVTYP_DEVICEINTERFACE)
    handle_disk_event(event_type, record);
}

void HandlePowerEvent(plat::DWORD event_type) {
  if (event_type == plat::PBT_APMSUSPEND)
    spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  else if (event_type == plat::PBT_APMRESUMESUSPEND)
    spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}
