// Finding a disk again by its identity.
#pragma once

#include <string>

// The first other disk (neither NVMe nor the storage driver's), in path
// order, whose WWID text equals `wwid` byte for byte. 0 with the path, or -2.
int get_devpath_by_wwid(const std::string& wwid, std::string& path);

// The Windows path of the storage driver's disk that carries `identity` (a
// virtual drive's NQN, compared by wwid_equal): "\\.\PHYSICALDRIVE<n>", the
// interface path when the disk number cannot be read, or "N/A" when no disk
// matches.
void find_physical_drive_path(const std::string& identity, std::string& path);
