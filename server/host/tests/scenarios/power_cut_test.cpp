// A power cut (dravo-sim power-cut) loses what no flush covered on any drive
// or file; what the server answered must not be among it.
#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using scenario::has;
using scenario::nqn;

class PowerCut : public scenario::GroupScenario {};

// answered_change_survives_a_power_cut:
//  1. PD0-PD2 of three drives with volatile write caches (the machine's default).
//  2. The machine armed to lose every write no flush covers.
//  3. A change (PD0 locating) is answered; the power is cut at once.
//  4. Both slots of every drive hold the answered record whole, and the server
//     starts on it with every PD online.
TEST_F(PowerCut, answered_change_survives_a_power_cut) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0), nqn(1), nqn(2)});
  Hands({"power-cut", "arm", "lose-all"});
  Ctl({"edit", "pd", "0", "locating", "start"});
  const std::optional<dvapi::DravoConfig> answered = scenario::read_dravo_conf();
  ASSERT_TRUE(answered);

  const std::string cut = Hands({"power-cut"});
  EXPECT_TRUE(has(cut, "unflushed writes kept")) << cut;
  const std::optional<dvapi::DravoConfig> file = scenario::read_dravo_conf();
  ASSERT_TRUE(file);
  EXPECT_GE(file->config_epoch(), answered->config_epoch());
  for (int drive = 0; drive < 3; ++drive) {
    SCOPED_TRACE(drive);
    const scenario::DriveCopies copies = scenario::read_drive_copies(root_, drive);
    ASSERT_TRUE(copies.first.whole);
    ASSERT_TRUE(copies.second.whole);
    EXPECT_GE(copies.first.record.config_epoch(), answered->config_epoch());
    EXPECT_GE(copies.second.record.config_epoch(), answered->config_epoch());
  }

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string pds = Ctl({"list", "pd"});
  EXPECT_FALSE(has(pds, "OFFLINE")) << pds;
  EXPECT_GE(scenario::read_dravo_conf()->config_epoch(), answered->config_epoch());
}

// flushed_writes_survive_a_power_cut, one row a RAID level:
//  1. A group of the level over its drives with a VD, settled OPTIMAL.
//  2. The machine armed to lose every write no flush covers; a pattern is
//     written to VD0 and a flush of VD0 answered; the power is cut at once.
//  3. The server starts again and VD0 holds the pattern: the flush reached
//     every member it wrote to.
struct Level {
  const char* mode;
  int drives;
};
void PrintTo(const Level& c, std::ostream* out) { *out << c.mode; }

class FlushedWrites : public PowerCut, public testing::WithParamInterface<Level> {};

TEST_P(FlushedWrites, survive_a_power_cut) {
  UseNvmeDrives(GetParam().drives, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = CreateGroupWithVd(GetParam().mode, 0, GetParam().drives);
  ExpectDgStateWithin(dg, "OPTIMAL", std::chrono::seconds(120));
  const std::string d = std::to_string(dg);
  const std::string pattern = Pattern("flushed.bin", 4u << 20, 7);

  Hands({"power-cut", "arm", "lose-all"});
  Hands({"vd-write", d, "0", "0", pattern});
  Hands({"vd-flush", d, "0"});
  const std::string cut = Hands({"power-cut"});
  EXPECT_TRUE(has(cut, "unflushed writes kept")) << cut;

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto verified = Sim({"vd-verify", d, "0", "0", pattern});
  EXPECT_EQ(verified.code, 0) << verified.output;
}

INSTANTIATE_TEST_SUITE_P(Levels, FlushedWrites,
                         testing::Values(Level{"RAID0", 2}, Level{"RAID1", 2}, Level{"RAID5", 3},
                                         Level{"RAID6", 4}, Level{"RAID10", 4}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
