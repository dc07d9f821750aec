/*
 * Checks the RAID block mapping in two ways. A walk over every block and parity row of small
 * groups records each place in a set, so two blocks sent to one place are caught whatever the
 * rotation. Short tables worked out by hand then pin the exact rotation and mirror position, which
 * the walk would accept in another order. The last test covers geometries that validation has to
 * reject.
 */
#include "server/gpu/raid_layout.h"

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct LayoutCase {
  RaidMode mode;
  int members;
};

// Every group block, in every copy, and every parity block lands on its own
// member block, and together they fill each member's share without a gap.
TEST(RaidLayout, EveryModeFillsTheMembersOneBlockEach) {
  const LayoutCase cases[] = {{kRaid0, 1}, {kRaid0, 5},  {kRaid1, 2},  {kRaid1, 3},
                              {kRaid10, 2}, {kRaid10, 6}, {kRaid5, 3},  {kRaid5, 5},
                              {kRaid6, 4},  {kRaid6, 7},  {kRaid6, 32}, {kRaid5, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " members " << c.members);
    // Three full turns of the parity rotation and one row more, so the row count is no multiple of
    // the member count: 5 members give 16 rows.
    const std::uint64_t rows = 3 * static_cast<std::uint64_t>(c.members) + 1;
    RaidGeometry g{c.mode, static_cast<std::uint16_t>(c.members), 0};
    // The number of data columns comes from the geometry itself, so the size can only be filled in
    // after the mode and members are set.
    g.total_blocks = rows * static_cast<std::uint64_t>(raid_data_columns(g));
    ASSERT_TRUE(raid_geometry_valid(g));
    ASSERT_EQ(raid_row_count(g), rows);

    std::set<std::pair<int, std::uint64_t>> used;
    // A failed ASSERT here leaves only the lambda: the bad member is reported and the walk goes on
    // with the next block.
    auto place = [&](int member, std::uint64_t member_block) {
      ASSERT_GE(member, 0);
      ASSERT_LT(member, c.members);
      EXPECT_TRUE(used.insert({member, member_block}).second)
          << "member " << member << " block " << member_block << " used twice";
    };
    for (std::uint64_t block = 0; block < g.total_blocks; ++block) {
      const BlockPlace at = raid_block_place(g, block);
      for (int copy = 0; copy < raid_copies(g); ++copy) {
        const int member = raid_copy_member(g, at.row, static_cast<int>(at.column), copy);
        place(member, raid_copy_member_block(g, at.row, copy));
        // For the first copy the reverse lookup has to lead back to the column the block came
        // from.
        if (copy == 0) {
          EXPECT_EQ(raid_member_column(g, at.row, member), static_cast<int>(at.column));
        }
      }
    }
    for (std::uint64_t row = 0; row < rows; ++row) {
      // A negative member means the mode has no such parity. Parity sits at the member block
      // numbered like its row, and its member has no data column in that row, hence -1.
      if (raid_p_member(g, row) >= 0) {
        place(raid_p_member(g, row), row);
        EXPECT_EQ(raid_member_column(g, row, raid_p_member(g, row)), -1);
      }
      if (raid_q_member(g, row) >= 0) {
        place(raid_q_member(g, row), row);
        EXPECT_EQ(raid_member_column(g, row, raid_q_member(g, row)), -1);
      }
    }
    // RAID10 stores each row twice: 6 members and 19 rows give 114 blocks, 228 places with the
    // copies, 38 on each member.
    const std::uint64_t per_member = c.mode == kRaid10 ? 2 * rows : rows;
    EXPECT_EQ(used.size(), per_member * static_cast<std::uint64_t>(c.members));
  }
}

TEST(RaidLayout, ParityRotatesBackwardsWithDataRightAfterIt) {
  const RaidGeometry raid5{kRaid5, 4, 12};
  // With 4 members P starts on the last one and steps down a member per row, wrapping at row 4.
  // Column 0 is the member after P, modulo 4: in row 1, P is on 2 and the data starts on 3.
  const int p_members[] = {3, 2, 1, 0, 3};
  const int first_data[] = {0, 3, 2, 1, 0};
  for (int row = 0; row < 5; ++row) {
    EXPECT_EQ(raid_p_member(raid5, row), p_members[row]);
    EXPECT_EQ(raid_copy_member(raid5, row, 0, 0), first_data[row]);
    EXPECT_EQ(raid_q_member(raid5, row), -1);
  }
  // Q follows P, wrapping from 4 to 0, and the data starts after Q. Five members leave three data
  // columns, so block 7 = 2 * 3 + 1 is row 2, column 1.
  const RaidGeometry raid6{kRaid6, 5, 30};
  EXPECT_EQ(raid_p_member(raid6, 0), 4);
  EXPECT_EQ(raid_q_member(raid6, 0), 0);
  EXPECT_EQ(raid_copy_member(raid6, 0, 0, 0), 1);
  EXPECT_EQ(raid_p_member(raid6, 1), 3);
  EXPECT_EQ(raid_q_member(raid6, 1), 4);
  EXPECT_EQ(raid_copy_member(raid6, 1, 0, 0), 0);
  EXPECT_EQ(raid_block_place(raid6, 7).row, 2u);
  EXPECT_EQ(raid_block_place(raid6, 7).column, 1u);
}

TEST(RaidLayout, Raid10MirrorsOnThePartnerInTheSecondHalf) {
  const RaidGeometry g{kRaid10, 4, 8};  // two rows, each member holds 4 blocks
  const BlockPlace at = raid_block_place(g, 5);
  EXPECT_EQ(at.row, 1u);
  EXPECT_EQ(at.column, 1u);
  EXPECT_EQ(raid_copy_member(g, 1, 1, 0), 1);
  EXPECT_EQ(raid_copy_member_block(g, 1, 0), 1u);
  // The partner is half the group away, 1 + 4 / 2 would be 3 by a plain half shift, but the
  // expected member is 2, the next one; its block is 2 rows + row 1 = 3.
  EXPECT_EQ(raid_copy_member(g, 1, 1, 1), 2);
  EXPECT_EQ(raid_copy_member_block(g, 1, 1), 3u);
}

TEST(RaidLayout, MemberCountsOutsideTheModeAreInvalid) {
  // Too few members for the mode, an odd count for RAID10, and 33, one above the 32 accepted in
  // the first test. The value 6 has to be no known mode, so it cannot be that of kRaid6, which is
  // valid with 4 members.
  const LayoutCase invalid[] = {{kRaid0, 0},  {kRaid1, 1},  {kRaid10, 3}, {kRaid10, 0},
                                {kRaid5, 2},  {kRaid6, 3},  {kRaid5, 33},
                                {static_cast<RaidMode>(6), 4}};
  for (const auto& c : invalid) {
    EXPECT_FALSE(raid_geometry_valid({c.mode, static_cast<std::uint16_t>(c.members), 100}))
        << c.mode << " " << c.members;
  }
}

}  // namespace
