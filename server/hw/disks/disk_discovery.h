// The disks Windows shows, by device-interface path, sorted into three kinds:
// the storage driver's disks (friendly name beginning "dravo"), NVMe disks
// (path with the NVMe vendor text) and any other disk.
//
//   DiskPathSet nvme;
//   enum_disk_interfaces(nvme, false, true);  // NVMe disks of the inbox driver
//
// Paths are UTF-8, ascending by byte value; every walk over disks goes in
// that order, so the first match in it wins.
#pragma once

#include <set>
#include <string>

using DiskPathSet = std::set<std::string>;

// Replaces `paths` with one group: (false, false) other disks; (false, true)
// NVMe disks that are not the storage driver's; (true, false) the storage
// driver's disks without the NVMe vendor text; (true, true) the storage
// driver's disks with it. A device that cannot be read is left out. Returns 0.
int enum_disk_interfaces(DiskPathSet& paths, bool dravo_disks, bool nvme_disks);

// Every disk that is neither NVMe nor the storage driver's.
int enum_all_disk_interfaces(DiskPathSet& paths);
