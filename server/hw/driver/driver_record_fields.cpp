/*
 * Computes the few driver record fields that follow from a group's layout or state, and pads fixed
 * text fields; the functions are independent and keep no state.
 */
#include "server/hw/driver/driver_record_fields.h"

#include <algorithm>
#include <bit>
#include <cstring>

VdTransferLimits vd_transfer_limits(dvapi::DriveGroupMode mode, std::uint32_t members,
                                    std::uint32_t parity) {
  switch (mode) {
    case dvapi::DGM_RAID5:
    case dvapi::DGM_RAID6: {
      const std::uint32_t data = members - parity;
      // The limit is cut to a multiple of 4 * data, so data must not be 0. RAID5 with 18 drives
      // has 17 for data: 2108 is capped to 2048, cut by 8 to 2040, and gets shift 8.
      std::uint32_t limit = std::min(124 * data, 2048u);
      limit -= limit % (4 * data);
      const std::uint8_t shift = limit < 256 ? 5 : limit < 512 ? 6 : limit < 1024 ? 7 : limit < 2048 ? 8 : 9;
      return {limit, shift};
    }
    case dvapi::DGM_RAID1:
      return {128, 5};
    default: {  // RAID0 and RAID10
      // Rounds down to a power of two: 6 members give 2, hence limit 768 and shift 7.
      const auto log2_members = static_cast<std::uint32_t>(std::bit_width(members) - 1);
      return {std::min(128 * members, 2048u),
              static_cast<std::uint8_t>(std::min(5 + log2_members, 9u))};
    }
  }
}

std::uint32_t dg_state_code(dvapi::DriveGroupState state) {
  switch (state) {
    case dvapi::DGS_OPTIMAL: return 1;
    case dvapi::DGS_OFFLINE:
    case dvapi::DGS_FAILED: return 3;
    case dvapi::DGS_INIT:
    case dvapi::DGS_RESYNC: return 4;
    default: return 2;
  }
}

void copy_space_padded(char* field, std::size_t size, std::string_view text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}
