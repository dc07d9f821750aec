/*
 * Checks three conversions for driver records by plain calls, with no machine or shared state:
 * RAID geometry to transfer limit and shift, drive group state to a number, and text to a
 * blank-padded field.
 */
#include "server/hw/driver/driver_record_fields.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VdTransferLimits, PerGeometry) {
  struct Case { dvapi::DriveGroupMode mode; std::uint32_t members, parity, limit, shift; };
  // The parity rows allow 124 per data drive (4 - 1 = 3 gives 372), the striped ones 128 per
  // member, both held to at most 2048; RAID1 stays at 128. The shift is the whole part of
  // log2(limit / 4): 372 / 4 = 93 gives 6.
  const Case cases[] = {
      {dvapi::DGM_RAID5, 4, 1, 372, 6},    // d = 3: 372 is a multiple of 12
      {dvapi::DGM_RAID5, 3, 1, 248, 5},
      {dvapi::DGM_RAID5, 6, 1, 620, 7},    // d = 5: 620 is already a multiple of 20
      {dvapi::DGM_RAID6, 18, 2, 1984, 8},  // d = 16
      {dvapi::DGM_RAID6, 32, 2, 2040, 8},  // 2048 rounded down to a multiple of 120
      {dvapi::DGM_RAID0, 32, 0, 2048, 9},
      {dvapi::DGM_RAID0, 1, 0, 128, 5},
      {dvapi::DGM_RAID0, 3, 0, 384, 6},
      {dvapi::DGM_RAID10, 4, 0, 512, 7},
      {dvapi::DGM_RAID10, 8, 0, 1024, 8},
      {dvapi::DGM_RAID1, 2, 0, 128, 5},
      {dvapi::DGM_RAID1, 7, 0, 128, 5},
  };
  for (const Case& c : cases) {
    const VdTransferLimits got = vd_transfer_limits(c.mode, c.members, c.parity);
    EXPECT_EQ(got.limit, c.limit) << c.mode << "/" << c.members;
    EXPECT_EQ(got.shift, c.shift) << c.mode << "/" << c.members;
  }
}

TEST(DgStateCode, MapsEveryState) {
  EXPECT_EQ(dg_state_code(dvapi::DGS_OPTIMAL), 1u);
  EXPECT_EQ(dg_state_code(dvapi::DGS_OFFLINE), 3u);
  EXPECT_EQ(dg_state_code(dvapi::DGS_FAILED), 3u);
  EXPECT_EQ(dg_state_code(dvapi::DGS_INIT), 4u);
  EXPECT_EQ(dg_state_code(dvapi::DGS_RESYNC), 4u);
  // States without a code of their own share 2, the unknown state included.
  for (auto other : {dvapi::DGS_DEGRADED, dvapi::DGS_PARTIALLY_DEGRADED, dvapi::DGS_RECOVERY,
                     dvapi::DGS_RESCUE, dvapi::DGS_UNKNOWN})
    EXPECT_EQ(dg_state_code(other), 2u) << other;
}

TEST(SpacePadded, PadsWithBlanksAndCuts) {
  char field[8];
  copy_space_padded(field, sizeof field, "abc");
  // The field has no terminator, so the string is built from its length.
  EXPECT_EQ(std::string(field, sizeof field), "abc     ");
  copy_space_padded(field, sizeof field, "0123456789");
  EXPECT_EQ(std::string(field, sizeof field), "01234567");
}

}  // namespace
