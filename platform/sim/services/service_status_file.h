// The machine-wide state of each service: what the service control manager answers
// QueryServiceStatus with in any process. One file <root>/scm/<name>.status holds the
// last reported state and the process that reported it, by id and start ("4 12345 678");
// a process that has ended reads as SERVICE_STOPPED, as the manager notices a service
// program's exit.
#pragma once

#include <string_view>

#include "platform/sim/process_state.h"
#include "platform/win32_types.h"

namespace sim {

// Records `state` for the service, reported by `process`. 0 or -errno.
int write_service_state(std::string_view name, plat::DWORD state, const ProcessIdentity& process);
// The recorded state while its process lives; SERVICE_STOPPED without a record or after
// the process ended.
plat::DWORD read_service_state(std::string_view name);

}  // namespace sim
