// The live state of the Linux md arrays of the boot drives: mdadm's report and the sysfs
// tree. Every path lies under the root prefix (common::LinuxPath); mdadm comes from PATH.
//
//   Result<MD> md = GetMDInfoByUUID("3f1c...");  // md.value.State == "REBUILD", SyncStatus 25
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::mdutil {

// One md array.
struct MD {
  std::string Name, Metadata, UUID, Level;
  // "OFFLINE", "OPTIMAL", "DEGRADED", "REBUILD (pending)" or "REBUILD".
  std::string State;
  int NrDevices = 0;
  std::map<std::uint32_t, std::string> Devices;  // slot -> member path ("" when unreadable)
  // Member path without partition suffix -> md member state ("in_sync", ...) or "rebuild".
  std::map<std::string, std::string> DeviceState;
  std::uint64_t Capacity = 0;  // bytes
  double SyncStatus = 0;       // percent done
  std::uint64_t SyncPos = 0;
};

// The whole file without surrounding white space; an unreadable file is an error.
Result<std::string> readfile(const std::string& absolute_path);
// "key=value" lines; other lines are ignored and a later key wins.
std::map<std::string, std::string> parseKeyValuePair(const std::string& text);
// "/dev/nvme1n1p3" -> "/dev/nvme1n1"; names not beginning with "nvme" stay whole.
std::string trimPartitionSuffix(const std::string& device);

Result<MD> GetMDInfo(const std::string& device);
// Through the link /dev/disk/by-id/md-uuid-<uuid>.
Result<MD> GetMDInfoByUUID(const std::string& uuid);
// "/dev/" + the md device the array's by-id link names; empty when the link is unreadable
// or the uuid holds anything but hexadecimal digits, ":" and "-".
std::string MdDevicePath(const std::string& uuid);
// The NVMe block device ("/dev/nvme0n1") whose subsystem NQN is `nqn`.
Result<std::string> GetNvmeDevicePath(const std::string& nqn);

}  // namespace dravoctl::mdutil
