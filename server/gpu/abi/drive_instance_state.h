// The state of a drive instance as the control page carries it: the host
// writes it into each drive-group member (IpcDgMember::state), the kernels
// report failed and missing members in IPCPage::pd_slot_state. The values are
// the physical-drive states of the API; there is no value 2.
#pragma once

#include <cstdint>
#include <iterator>

enum DriveInstanceState : std::int32_t {
  kPdStateUnknown = 0,
  kPdStateOnline = 1,
  kPdStateFailed = 3,
  kPdStateOffline = 4,
  kPdStateRebuild = 5,
  kPdStateMissing = 6,
  kPdStateUnconfiguredGood = 7,
  kPdStateUnconfiguredBad = 8,
};

// The states' texts, indexed by state; "unknown" where no state has the value.
inline constexpr const char* kDriveInstanceStateNames[] = {
    "unknown", "online",  "unknown",           "failed",          "offline",
    "rebuild", "missing", "unconfigured good", "unconfigured bad",
};

// The state's text; "unknown" for a value no state has.
inline constexpr const char* drive_instance_state_name(std::int32_t state) {
  return state >= 0 && state < static_cast<std::int32_t>(std::size(kDriveInstanceStateNames))
             ? kDriveInstanceStateNames[state]
             : "unknown";
}
