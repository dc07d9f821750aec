// The simulated machine's security descriptors: what a descriptor made by
// ConvertStringSecurityDescriptorToSecurityDescriptorW means for a host file.
// Only one distinction is kept: whether the descriptor grants access to
// Administrators (BA) and SYSTEM (SY) alone. Such a file is created 0600.
#pragma once

#include "platform/win32_files.h"
#include "platform/win32_security.h"

namespace sim {

// True when `security` carries a descriptor of ours that admits only
// Administrators and SYSTEM; false for none or any other descriptor.
bool administrators_only(const plat::SECURITY_ATTRIBUTES* security);
bool administrators_only(plat::PSECURITY_DESCRIPTOR descriptor);

}  // namespace sim
