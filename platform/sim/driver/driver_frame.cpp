/*
 * Checks a command buffer's framing and points a DriverFrame at the payload inside it without
 * copying, so the frame is usable only as long as the buffer.
 */
#include "platform/sim/driver/driver_frame.h"

#include "platform/sim/driver/little_endian.h"

namespace sim::driver {

plat::DWORD decode_frame(const void* buffer, plat::DWORD length, DriverFrame* out) {
  constexpr plat::DWORD kOverhead = 16;
  if (!buffer || length < kOverhead) return plat::ERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  const std::uint32_t total = le::u32(bytes), payload = le::u32(bytes + 8);
  if (total != length || payload != length - kOverhead) return plat::ERROR_INVALID_PARAMETER;
  // With both lengths matched, the trailer is the buffer's last four bytes: 20 bytes hold a
  // payload of 4 and the trailer at 16.
  if (le::u32(bytes + 12 + payload) != 0) return plat::ERROR_INVALID_PARAMETER;
  out->command = le::u32(bytes + 4);
  out->payload = bytes + 12;
  out->payload_length = payload;
  return plat::ERROR_SUCCESS;
}

}  // namespace sim::driver
