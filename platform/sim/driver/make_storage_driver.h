// The storage driver stand-in that Machine::build attaches to a machine whose
// file has the driver (storage_driver.h).
#pragma once

#include <memory>

#include "platform/sim/machine/device_object.h"

namespace sim {

class Machine;

std::shared_ptr<DeviceObject> make_storage_driver(const std::shared_ptr<Machine>& machine);

}  // namespace sim
