// The device objects of the machine's own devices (see device_object.h).
#pragma once

#include <memory>

#include "platform/sim/machine/device_object.h"

namespace sim {

class Disk;
class Machine;
class NvmeController;
struct Volume;

std::shared_ptr<DeviceObject> make_disk_device(std::shared_ptr<Machine> machine,
                                               std::shared_ptr<Disk> disk);
std::shared_ptr<DeviceObject> make_controller_device(std::shared_ptr<Machine> machine,
                                                     std::shared_ptr<NvmeController> controller);
std::shared_ptr<DeviceObject> make_volume_device(std::shared_ptr<Machine> machine,
                                                 const Volume& volume);
// The storage driver's interface before a driver attached.
std::shared_ptr<DeviceObject> make_absent_driver_device();

}  // namespace sim
