#include "platform/sim/machine/device_tree.h"

namespace sim {

DriverChoice driver_choice(ControllerOwner owner) {
  if (owner == ControllerOwner::Dravo)
    return {u"Dravo NVMe Controller", u"C:\\Windows\\INF\\oem12.inf", u"Dravo", owner};
  if (owner == ControllerOwner::Other)
    return {u"Vendor NVMe Controller", u"C:\\Windows\\INF\\oem30.inf", u"Vendor", owner};
  return {u"Standard NVM Express Controller", u"C:\\Windows\\INF\\stornvme.inf",
          u"(Standard NVM Express Controllers)", owner};
}

}  // namespace sim
