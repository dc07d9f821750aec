// The disk of the machine that a started virtual drive is.
//
// Vendor "DRAVO", product "Virtual Drive" (its interface path holds
// "ven_dravo&prod_virtual_drive"), friendly name "DRAVO Virtual Drive",
// revision and serial from the drive's record, 4096-byte sectors. Its
// identification designators are the drive's EUI-64 and then its NQN as a SCSI
// name string, so the WWID text Windows code builds from them is the NQN.
// Reads, writes, flushes and trims go to the virtual drive while the driver
// that exported it is there.
#pragma once

#include <memory>
#include <string>

#include "platform/sim/driver/virtual_drive.h"
#include "platform/sim/machine/disk.h"

namespace sim::driver {

// "dravo-vd-<dg>-<vd>": the machine's id of the disk.
std::string vd_disk_id(std::uint32_t dg_id, std::uint32_t vd_id);

// `driver` is held for the length of each request.
std::shared_ptr<Disk> make_vd_disk(std::shared_ptr<VirtualDrive> vd, std::weak_ptr<const void> driver);

}  // namespace sim::driver
