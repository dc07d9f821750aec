// The DriverRequest frame: the input buffer of every private command.
//
//   offset 0       u32 total length (payload length + 16, the whole buffer)
//   offset 4       u32 command code
//   offset 8       u32 payload length
//   offset 12      payload
//   offset 12 + n  u32 trailer, 0
//
// A frame whose lengths disagree with each other or with the buffer, or whose
// trailer is not zero, is refused before anything of it is read beyond the
// buffer's end.
#pragma once

#include <cstdint>

#include "platform/win32_types.h"

namespace sim::driver {

struct DriverFrame {
  std::uint32_t command = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payload_length = 0;
};

// ERROR_SUCCESS with `out` filled, or ERROR_INVALID_PARAMETER.
plat::DWORD decode_frame(const void* buffer, plat::DWORD length, DriverFrame* out);

}  // namespace sim::driver
