// The `service` command of the control socket: a control for the service that
// runs in this process, through the service control manager. Kept apart from
// the other commands because the service headers and the machine's do not
// mix in one translation unit (both name a FaultKnobs).
#pragma once

#include <string>
#include <vector>

namespace sim {

// words: "service", then stop | pre-shutdown | interrogate | power <event>.
// The empty text on success, else why not.
std::string send_service_control(const std::vector<std::string>& words);

}  // namespace sim
