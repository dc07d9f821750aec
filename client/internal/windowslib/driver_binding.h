// Moving storage controllers off a driver named by its description, so that the drives
// behind it appear as ordinary disks.
//
//   FindAndUnbindDriver("Dravo NVMe Controller");  // each gets its first other compatible driver
//
// Failures are printed on standard output with the system's text; a controller that cannot
// be moved keeps its driver.
#pragma once

#include <string>

#include "client/pkg/common/error.h"
#include "platform/win32_setupapi.h"

namespace dravoctl::windowslib {

// DiInstallDevice of newdev.dll, loaded by name at its first use; true when the change needs
// a restart.
Result<bool> DiInstallDevice(plat::HDEVINFO set, plat::SP_DEVINFO_DATA* device,
                             plat::SP_DRVINFO_DATA_V2_W* driver, plat::DWORD flags);
// Installs the device's first compatible driver whose description is not `description`
// (letter case ignored); with none, the device keeps its driver.
void UnbindDriverByDevice(plat::HDEVINFO set, plat::SP_DEVINFO_DATA* device,
                          const std::string& description);
// UnbindDriverByDevice for every present storage controller whose driver has the description.
void FindAndUnbindDriver(const std::string& description);

}  // namespace dravoctl::windowslib
