#include "platform/sim/machine/device_tree.h"

namespace sim {

DriverChoice driver_choice(ControllerOwner owner) {
  if (owner == ControllerOwner::Dravo)
    return {u"Dravo NVMe Controller", u"C:\\Windows\\INF\\oem12.inf", u"Dravo", owner};
  return {u"Standard NVM Express Controller", u"C:\\Windows\\INF\\stornvme.inf",
          u"(Standard NVM Express Controllers)", owner};
}

}  // namespace sim
