// The configuration copies found on the disks: each disk is opened, the metadata area read at
// its fixed place near the end (or, with no copy there, where a locator at the end puts it),
// and the newer whole copy of the area's two slots taken.
//
// A disk without a valid copy gets one "Skip <disk>: <why>" line on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravoapi_private.pb.h"

namespace dravoctl::subcmd::restore {

struct DevInfo {
  int fd = 0;  // always 0
  std::string name;  // "\\.\PhysicalDrive<n>"
};

struct DravoConfigInfo {
  std::string Devpath;
  std::int64_t Timestamp = 0;  // seconds since 1970 UTC
  std::string Uuid;
  dvapi::DravoConfig Config;
};

std::optional<DravoConfigInfo> ReadConfigCopy(const std::string& disk);
// The valid copies, in disk order.
std::vector<DravoConfigInfo> ScanConfigCopies(const std::vector<DevInfo>& disks);

}  // namespace dravoctl::subcmd::restore
