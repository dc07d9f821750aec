// Whether an installed service may be running, asked of the service control manager.
//
//   if (!windowslib::ServiceStopped(u"DravoServer")) refuse();
#pragma once

#include <string>

namespace dravoctl::windowslib {

// True when the service is not installed or the manager reports it SERVICE_STOPPED. Any
// other state (starting, running, stopping, paused), and a manager that cannot be asked,
// count as not stopped: the caller is about to act as if nothing uses the drives.
bool ServiceStopped(const std::u16string& name);

}  // namespace dravoctl::windowslib
