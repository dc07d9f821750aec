// Values of driver record fields that are computed rather than copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravoapi_public.pb.h"

struct VdTransferLimits {
  std::uint32_t limit;
  std::uint8_t shift;  // 5 to 9
};

// Transfer limit and shift of a VdCreateRequest for a group of `members` drives,
// `parity` of them parity (RAID5 1, RAID6 2).
VdTransferLimits vd_transfer_limits(dvapi::DriveGroupMode mode, std::uint32_t members,
                                    std::uint32_t parity);

// DGStateCode of DgCreateRequest and DgResumeRequest: optimal 1, offline or
// failed 3, init or resync 4, every other state 2.
std::uint32_t dg_state_code(dvapi::DriveGroupState state);

// Copies text into a fixed field, cut to the field and padded with blanks.
void copy_space_padded(char* field, std::size_t size, std::string_view text);
