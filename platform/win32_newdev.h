// Device installation (newdev): installs a chosen driver on a device.
//
// The platform loads it from "newdev.dll" by name (win32_library.h); the
// function is also callable directly.
#pragma once

#include "platform/win32_setupapi.h"

namespace plat {

inline constexpr DWORD DIIDFLAG_SHOWSEARCHUI = 0x1;

// Installs `driver` (from the device's driver list) on `device`. reboot (when
// given) tells whether the change needs a restart.
BOOL DiInstallDevice(HWND parent, HDEVINFO set, SP_DEVINFO_DATA* device,
                     SP_DRVINFO_DATA_W* driver, DWORD flags, BOOL* need_reboot);

using DiInstallDeviceFn = BOOL (*)(HWND, HDEVINFO, SP_DEVINFO_DATA*, SP_DRVINFO_DATA_W*, DWORD,
                                   BOOL*);

}  // namespace plat
