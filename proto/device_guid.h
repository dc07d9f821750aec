// The GUIDs a drive can report, a rule both peers apply before a key is stored
// under one: at most kMaxDeviceGuidBytes (the longest NVMe qualified name) and
// no C0 or C1 control character (as printable_text.h reads them). A key stored
// under another GUID would unlock no drive, yet stay in dravo.conf and be listed.
//
//   IsDeviceGuid("nqn.2024-01.com.dravo:sim-nvme-0")  // true
//   IsDeviceGuid("nqn.x\r")                          // false
#pragma once

#include <cstddef>
#include <string_view>

#include "proto/printable_text.h"

namespace dvapi {

inline constexpr std::size_t kMaxDeviceGuidBytes = 223;

inline bool IsDeviceGuid(std::string_view guid) {
  return guid.size() <= kMaxDeviceGuidBytes && PrintableText(guid) == guid;
}

}  // namespace dvapi
