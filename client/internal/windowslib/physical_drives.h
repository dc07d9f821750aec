// Disks as "\\.\PhysicalDrive<n>" paths, their capacity and raw positioning.
//
//   Result<std::vector<std::string>> disks = EnumPhysicalDrives();  // "\\.\PhysicalDrive0", ...
//
// Failures are printed on standard output with the system's text and returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/pkg/common/error.h"
#include "platform/win32_types.h"

namespace dravoctl::windowslib {

struct DiskSize {
  std::uint64_t blocks = 0;
  std::uint32_t block_size = 0;
};

// Opens the path for reading and asks for its disk number.
Result<std::string> QueryPhysicalDriveByName(const std::string& device_path);
// "\\.\PhysicalDrive<DeviceNumber>"; a failed request is returned without a line.
Result<std::string> QueryPhysicalDriveByHandle(plat::HANDLE handle);
Result<DiskSize> QueryDiskSizeByHandle(plat::HANDLE handle);
// Every present disk interface that answers its disk number, in the interface list's order.
Result<std::vector<std::string>> EnumPhysicalDrives();
// From the start of the device; offsets from 2^63 up are negative positions and fail.
MaybeError SeekFile(plat::HANDLE handle, std::uint64_t offset);

}  // namespace dravoctl::windowslib
