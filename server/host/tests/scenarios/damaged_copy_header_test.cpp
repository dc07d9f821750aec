// A member's first copy damaged at rest while its second is whole: the start
// takes the second and the member stays in its group.
#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;
using scenario::has;

class DamagedCopyHeader : public scenario::GroupScenario {};

// flipped_reserved_bit_keeps_members_online:
//  1. RAID1 of PD0-PD1 with a VD, OPTIMAL; an orderly stop.
//  2. One bit of Reserved_1 flipped in each member's first header (bytes 19
//     and 18: a record length past the region, read before the checksum).
//  3. Start: both PDs ONLINE, the group OPTIMAL, no "mark offline" logged.
TEST_F(DamagedCopyHeader, flipped_reserved_bit_keeps_members_online) {
  UseNvmeDrives(2, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = CreateGroupWithVd("RAID1", 0, 2);
  ExpectDgStateWithin(dg, "OPTIMAL", 120s);
  ASSERT_NO_FATAL_FAILURE(StopServer());

  ASSERT_TRUE(scenario::flip_first_header_bit(root_, 0, 19, 0));
  ASSERT_TRUE(scenario::flip_first_header_bit(root_, 1, 18, 7));
  ASSERT_FALSE(scenario::read_drive_copies(root_, 0).first.whole);
  ASSERT_TRUE(scenario::read_drive_copies(root_, 0).second.whole);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string pds = Ctl({"list", "pd"});
  EXPECT_FALSE(has(pds, "OFFLINE")) << pds;
  ExpectDgStateWithin(dg, "OPTIMAL", 60s);
  EXPECT_FALSE(has(host_test::server_log(), "mark offline")) << host_test::server_log();
}

}  // namespace
