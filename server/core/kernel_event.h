// The kinds of the storage driver's custom device event: a 32-bit kind
// followed by the NQN of the controller concerned.
#pragma once

#include <cstdint>

enum KernelEventType : std::int32_t {
  KE_DRIVE_ADDED = 0,
  KE_DRIVE_REMOVED = 1,
  KE_DRIVE_RESET = 2,
  KE_DRIVE_ERROR = 3,
  KE_IO_ACTIVITY = 4,
};
