// Device and power notifications: the registrations for disk arrival and
// removal and for the storage driver's custom events, and the decoding of
// their broadcast records into the core's hot-plug handlers.
//
//   if (!RegisterDeviceNotify(driver->get())) ...   // service mode: the run stops
//   ...  // the control handler or the console window: HandleDeviceEvent(type, record)
//   UnregisterDeviceNotify();                       // safe to call again
//
// Thread-safety: the registration handles are taken out under a mutex before
// they are unregistered, so the stop step and the run's undo step never
// unregister one twice. Events are handled one at a time by their one thread.
#pragma once

#include "platform/win32_notify.h"
#include "platform/win32_types.h"

// The GUID under which the storage driver raises its custom events.
inline constexpr plat::GUID kDriverEventGuid = {
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// Registers for disk interfaces, then for the driver's handle events. The
// recipient is the service status handle in service mode, else the console
// window. False after logging the failed one; what succeeded stays registered.
bool RegisterDeviceNotify(plat::HANDLE driver_handle);
// Unregisters what is still registered, driver events first.
void UnregisterDeviceNotify();

// The console window that receives the notifications in console mode.
void set_console_window(plat::HWND window);
plat::HWND console_window();

// Decodes one broadcast record and calls the core in current_service(), when
// there is one. Unknown kinds, foreign GUIDs and short records change nothing.
void HandleDeviceEvent(plat::DWORD event_type, const void* record);
// Only logs suspend and resume.
void HandlePowerEvent(plat::DWORD event_type);
