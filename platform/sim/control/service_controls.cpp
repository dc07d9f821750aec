/*
 * Translates the words of a service command into a control code, with an event number for power,
 * and passes it to the ServiceControlManager. Wrong words and a refused control both come back as
 * text.
 */
#include "platform/sim/control/service_controls.h"

#include <charconv>
#include <map>

#include "platform/sim/services/service_control_manager.h"

namespace sim {

std::string send_service_control(const std::vector<std::string>& w) {
  static const std::map<std::string, plat::DWORD> controls = {
      {"stop", plat::SERVICE_CONTROL_STOP},
      {"pre-shutdown", plat::SERVICE_CONTROL_PRESHUTDOWN},
      {"interrogate", plat::SERVICE_CONTROL_INTERROGATE}};
  plat::DWORD control = 0, event_type = 0;
  if (w.size() == 3 && w[1] == "power") {
    const auto [end, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), event_type);
    // The whole word has to be a number: "10x" stops the parse at the x and is refused, as is a
    // value too large for a DWORD.
    if (ec != std::errc() || end != w[2].data() + w[2].size()) return "not a power event: '" + w[2] + "'";
    control = plat::SERVICE_CONTROL_POWEREVENT;
  } else if (w.size() == 2 && controls.count(w[1])) {
    control = controls.at(w[1]);
  } else {
    return "usage: service stop|pre-shutdown|interrogate|power <event>";
  }
  if (const plat::DWORD e = ServiceControlManager::instance().send_control(control, event_type))
    return "the service control manager refused the control: " + std::to_string(e);
  return {};
}

}  // namespace sim
