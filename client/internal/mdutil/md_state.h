// State texts of the md boot drives and their group, derived from the live arrays. They
// never fail: an unreachable drive or array reads "MISSING" or "OFFLINE".
#pragma once

#include <string>

#include "dravoapi_private.pb.h"

namespace dravoctl::mdutil {

// "MISSING", "OFFLINE", "HOTSPARE", "FAILED", "ONLINE", "REBUILD" or "UNKNOWN": the first
// array of the group that does not see the drive in sync decides.
std::string GetPDState(const dvapi::MDDriveGroup& group, const std::string& nqn);
// "REBUILD", "OPTIMAL", "DEGRADED" or "OFFLINE".
std::string GetDGState(const dvapi::MDDriveGroup& group);
// The state of the array of an md virtual drive as its pages show it: "OFFLINE" when it
// cannot be read, "REBUILD (25.00%)" while it rebuilds.
std::string ArrayStateText(const std::string& md_uuid);

}  // namespace dravoctl::mdutil
