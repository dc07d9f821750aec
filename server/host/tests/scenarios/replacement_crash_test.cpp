// A crash in the middle of a replacement: the new member the file records is
// rebuilt at the next start. Runs the real dravo_server, dravoctl and dravo-sim.
#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;
using scenario::nqn;
using scenario::has;

class ReplacementCrash : public scenario::GroupScenario {};

// replacement_cut_before_its_first_copy_is_rebuilt:
//  1. RAID5 DG of PD0-PD2 with a VD, OPTIMAL; nvme2 pulled: DEGRADED.
//  2. `replace pd 2` by nvme3 wipes nvme3's old copies (its first three
//     internal writes: both slots' headers and the locator, then a flush),
//     saves dravo.conf and dies at the members' first copy (`dravo-sim crash`).
//  3. Start: the new member, without a copy, is rebuilding, not offline; the
//     group, stopped uncleanly while degraded, comes back with `marker
//     forced_online` and its rebuild brings it to OPTIMAL.
TEST_F(ReplacementCrash, replacement_cut_before_its_first_copy_is_rebuilt) {
  UseNvmeDrives(4, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = CreateGroupWithVd("RAID5", 0, 3);
  ExpectDgStateWithin(dg, "OPTIMAL", 120s);
  Hands({"unplug", "nvme2"});
  ExpectDgStateWithin(dg, "DEGRADED", 60s);

  Hands({"crash", "IOCTL_PCI_INTERNAL_IO", "5"});
  EXPECT_NE(Dravoctl({"replace", "pd", "2", nqn(3)}).code, 0) << "the server died under it";
  server_.reset();
  const std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
  ASSERT_TRUE(record);
  const auto replacement = [&] {
    for (const auto& [id, entry] : record->pd_map_v3())
      if (entry.guid() == nqn(3) && entry.dg_id() >= 0) return true;
    return false;
  };
  ASSERT_TRUE(replacement()) << host_test::server_log();
  ASSERT_FALSE(scenario::read_drive_copies(root_, 3).any_whole()) << "no copy reached the new drive";

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_FALSE(has(host_test::server_log(), "PD2: invalid metadata header; mark offline"));
  EXPECT_EQ(DgState(dg), "FAILED");
  Ctl({"edit", "dg", std::to_string(dg), "marker", "forced_online"});
  ExpectDgStateWithin(dg, "OPTIMAL", 240s);
  EXPECT_TRUE(scenario::read_drive_copies(root_, 3).any_whole());
}

}  // namespace
