// The machine-wide state of each service: what the service control manager answers
// QueryServiceStatus with in any process. One file <root>/scm/<name>.status holds the
// last reported state and the process that reported it ("4 12345"); a process that has
// ended reads as SERVICE_STOPPED, as the manager notices a service program's exit.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/win32_types.h"

namespace sim {

// Records `state` for the service, reported by process `pid`. 0 or -errno.
int write_service_state(std::string_view name, plat::DWORD state, pid_t pid);
// The recorded state while its process lives; SERVICE_STOPPED without a record or after
// the process ended.
plat::DWORD read_service_state(std::string_view name);

}  // namespace sim
