// Parity groups keep what was written through their virtual drives across the
// loss of members and the rebuild onto replacements.
#include <cstdlib>
#include <thread>

#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;
using scenario::controller;
using scenario::nqn;

class ParityData : public scenario::GroupScenario {};

// Steps:
//  1. Ten 128 MiB NVMe drives; dravoctl makes PDs of drives 0-7, a RAID5 group
//     of PD0-3 and a RAID6 group of PD4-7, a virtual drive on each, and waits
//     for both to be OPTIMAL.
//  2. dravo-sim writes 16 MiB of known data through each virtual drive.
//  3. Drive 1 is pulled while 64 MiB more go to the RAID5 drive, held on
//     drive 2 until then: the write succeeds and the group is DEGRADED.
//  4. Drives 5 and 6 are pulled: the RAID6 group is DEGRADED and takes a write.
//  5. Every range reads back from the degraded groups; the events name the
//     pulled drives.
//  6. PD1 is replaced by drive 8 and PD5 by drive 9 with dravoctl, and drive 6
//     is plugged back; both groups rebuild to OPTIMAL.
//  7. Every range reads back, and a manual consistency check of both groups
//     runs to its end without an inconsistency.
//  8. Drives 0, 4 and 7 are pulled: every range still reads back, now from
//     the rebuilt members and parity.
//  9. The stop control ends the server.
TEST_F(ParityData, Raid5AndRaid6KeepEveryByteAcrossLossRebuildAndCheck) {
  UseNvmeDrives(10, "128MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int raid5 = CreateGroupWithVd("RAID5", 0, 4);
  const int raid6 = CreateGroupWithVd("RAID6", 4, 4);
  ExpectDgStateWithin(raid5, "OPTIMAL", 120s);
  ExpectDgStateWithin(raid6, "OPTIMAL", 120s);

  constexpr std::size_t kBytes = 16u << 20;
  const std::string first = Pattern("first.bin", kBytes, 1);
  const std::string degraded5 = Pattern("degraded5.bin", 4 * kBytes, 5);
  const std::string degraded6 = Pattern("degraded6.bin", kBytes, 6);
  const std::string at_16m = std::to_string(kBytes / 4096);
  const std::string d5 = std::to_string(raid5), d6 = std::to_string(raid6);
  Hands({"vd-write", d5, "0", "0", first});
  Hands({"vd-write", d6, "0", "0", first});

  // The write waits on drive 2 once it reaches it, and the pull comes while
  // it waits, however fast the machine writes.
  scenario::Result during_loss;
  const std::uint64_t written = scenario::vd_written(raid5);
  Hands({"hold-writes", controller(2), "0"});
  std::thread writer([&] { during_loss = Sim({"vd-write", d5, "0", at_16m, degraded5}); });
  EXPECT_TRUE(scenario::eventually([&] { return std::atoi(Hands({"held-writes", controller(2)}).c_str()) > 0; }, 60s));
  Hands({"unplug", controller(1)});
  // The member went while the write was under way: the drive had not taken all of it.
  EXPECT_LT(scenario::vd_written(raid5), written + 4 * kBytes);
  Hands({"release-writes", controller(2)});
  writer.join();
  EXPECT_EQ(during_loss.code, 0) << during_loss.output;
  ExpectDgStateWithin(raid5, "DEGRADED", 30s);

  Hands({"unplug", controller(5)});
  Hands({"unplug", controller(6)});
  ExpectDgStateWithin(raid6, "DEGRADED", 30s);
  Hands({"vd-write", d6, "0", at_16m, degraded6});

  const auto expect_all_data = [&](const char* when) {
    for (const auto& [dg, later] : {std::pair{d5, degraded5}, std::pair{d6, degraded6}}) {
      EXPECT_EQ(Sim({"vd-verify", dg, "0", "0", first}).code, 0) << "DG" << dg << " " << when;
      EXPECT_EQ(Sim({"vd-verify", dg, "0", at_16m, later}).code, 0) << "DG" << dg << " " << when;
    }
  };
  expect_all_data("degraded");
  const std::string events = Events();
  for (int pd : {1, 5, 6})
    EXPECT_NE(events.find("Physical Drive " + std::to_string(pd) + " has been hot-removed"), std::string::npos)
        << events;

  Ctl({"replace", "pd", "1", nqn(8)});
  Ctl({"replace", "pd", "5", nqn(9)});
  Hands({"plug", controller(6)});
  ExpectDgStateWithin(raid5, "OPTIMAL", 300s);
  ExpectDgStateWithin(raid6, "OPTIMAL", 300s);
  expect_all_data("rebuilt");
  ExpectConsistencyCheckFindsNothing({raid5, raid6});

  for (int drive : {0, 4, 7}) Hands({"unplug", controller(drive)});
  ExpectDgStateWithin(raid5, "DEGRADED", 30s);
  ExpectDgStateWithin(raid6, "DEGRADED", 30s);
  expect_all_data("degraded after the rebuild");
  StopServer();
}

}  // namespace
