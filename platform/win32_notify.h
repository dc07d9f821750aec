// Device and power notifications: a window or a service registers for the
// arrival and removal of a device interface class, or for the events raised on
// a device handle, and receives them as broadcast records.
//
//   plat::DEV_BROADCAST_DEVICEINTERFACE_W filter{sizeof filter, plat::DBT_DEVTYP_DEVICEINTERFACE};
//   filter.dbcc_classguid = plat::GUID_DEVINTERFACE_DISK;
//   plat::HDEVNOTIFY n = plat::RegisterDeviceNotificationW(status_handle, &filter,
//                                                          plat::DEVICE_NOTIFY_SERVICE_HANDLE);
//
// A service receives SERVICE_CONTROL_DEVICEEVENT (event type, record) on its
// dispatcher thread; a window receives WM_DEVICECHANGE (wparam: event type,
// lparam: record). Events reach a recipient one at a time, only while its
// registration lasts. Power broadcasts need no registration: a service that
// accepts SERVICE_ACCEPT_POWEREVENT gets SERVICE_CONTROL_POWEREVENT, every window
// gets WM_POWERBROADCAST (wparam: the PBT_ code).
#pragma once

#include <cstddef>

#include "platform/win32_interface_classes.h"
#include "platform/win32_types.h"

namespace plat {

using HDEVNOTIFY = void*;

// The header every broadcast record starts with.
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;        // bytes of the whole record
  DWORD dbch_devicetype;  // DBT_DEVTYP_*
  DWORD dbch_reserved;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);

// A device interface: the filter of a registration (class GUID) and the record
// of an arrival or removal (class GUID and interface path).
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;  // DBT_DEVTYP_DEVICEINTERFACE
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];     // zero-terminated interface path, to the end of the record
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);

// A device handle: the filter of a registration (the handle) and the record of
// an event on it; a custom event carries its GUID and driver-defined data.
struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;  // DBT_DEVTYP_HANDLE
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;  // the registration the record is delivered for
  GUID dbch_eventguid;         // custom events: the event's GUID
  LONG dbch_nameoffset;        // custom events: offset of a text in dbch_data, -1 for none
  BYTE dbch_data[1];           // custom events: the data, to dbch_size
};
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 16);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 24);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == 32);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset) == 48);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);

inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

// Device-change event types (wparam of WM_DEVICECHANGE, event type of
// SERVICE_CONTROL_DEVICEEVENT).
inline constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_CUSTOMEVENT = 0x8006;

// Power broadcast event types.
inline constexpr DWORD PBT_APMSUSPEND = 0x0004;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;

// Recipient kinds and options of RegisterDeviceNotificationW.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;

// `recipient` is a window (DEVICE_NOTIFY_WINDOW_HANDLE) or the service's status
// handle (DEVICE_NOTIFY_SERVICE_HANDLE); `filter` a DEV_BROADCAST_DEVICEINTERFACE_W
// or a DEV_BROADCAST_HANDLE. Null on failure.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

}  // namespace plat
