// Linux block-device names used by the mount-dependency update.
#pragma once

#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::common {

// The kernel name of an /etc/fstab device ("UUID=<id>" or a path): the path's last element,
// a symbolic link followed to its target first. File-system errors are returned.
Result<std::string> GetFSTABDevName(const std::string& device);
// For a device-mapper stripe-cache device, the name of its backing device; any other name
// comes back unchanged, and so does one whose table does not give a major:minor ("259:1").
std::string GetStripecacheBackendDev(const std::string& name);

}  // namespace dravoctl::common
