// A drive moved in from another system without a deletion keeps that
// system's configuration copies where this system keeps none (behind its
// capacity, or behind an earlier restricted size with a locator naming it).
// They never come back: not at a restart with this system's dravo.conf, not
// through `restore config`. Each runs the real dravo_server as the service,
// with dravoctl and dravo-sim.
#include <filesystem>
#include <vector>

#include "server/host/tests/scenarios/config_service.h"

namespace {

namespace fs = std::filesystem;
using scenario::has;
using scenario::nqn;
using scenario::Result;

class ReusedDrive : public scenario::ConfigAtRest {
 protected:
  static constexpr int kDrives = 3;

  // PD0-PD2 on nvme0-2 made with `size` ("": the whole drive), a RAID0 of
  // PD0-PD1 and a VD on all of it; PD2 stays out of any group, which no
  // group creation deallocates.
  static void BuildRaid0(const std::string& size) {
    std::vector<std::string> create{"create", "pd", "-q"};
    if (!size.empty()) create.insert(create.end(), {"--size", size});
    for (int drive = 0; drive < kDrives; ++drive) create.push_back(nqn(drive));
    Ctl(create);
    Ctl({"create", "dg", "-q", "RAID0", "0-1"});
    Ctl({"create", "vd", "0"});
  }

  // System A's group made and stopped, its dravo.conf gone with A: its drives
  // carry A's copies and are taken into system B as they are.
  void LeaveSystemA(const std::string& size) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    BuildRaid0(size);
    StopServer();
    ASSERT_TRUE(fs::remove(scenario::dravo_conf()));
  }

  // System B's group with `size`, a pattern written through its VD; stopped.
  // The drives arrive in B under the OS driver, as drives plugged in do.
  void BuildSystemB(const std::string& size) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (int drive = 0; drive < kDrives; ++drive) {
      Hands({"unplug", scenario::controller(drive)});
      Hands({"plug", scenario::controller(drive), "inbox"});
    }
    BuildRaid0(size);
    pattern_ = Pattern("pattern.bin", 1 << 20, 57);
    Hands({"vd-write", "0", "0", "0", pattern_});
    reference_ = Lists();
    StopServer();
  }

  // B as it was left: its lists and its pattern.
  void ExpectSystemB() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(Lists(), reference_);
    const Result verified = Sim({"vd-verify", "0", "0", "0", pattern_});
    EXPECT_EQ(verified.code, 0) << verified.output;
    const std::string log = host_test::server_log();
    EXPECT_FALSE(has(log, "starting from the configuration copy")) << log;
    StopServer();
  }

  // A restart on B's dravo.conf, then a restore without it and a start: B each time.
  void ExpectOnlySystemBComesBack() {
    ASSERT_NO_FATAL_FAILURE(ExpectSystemB());
    const std::optional<dvapi::DravoConfig> saved = scenario::read_dravo_conf();
    ASSERT_TRUE(saved);
    const std::optional<dvapi::DravoConfig> restored = RestoreWithoutFile();
    ASSERT_TRUE(restored);
    ExpectSameRecord(*saved, *restored);
    ASSERT_NO_FATAL_FAILURE(ExpectSystemB());
  }

  std::string pattern_;
  std::string reference_;
};

// reused_drive_never_brings_back_its_old_system:
//  1. System A: PDs of nvme0-2 made with A's size, a RAID0 of two, a VD;
//     stopped; A's dravo.conf gone.
//  2. System B on the same drives: PDs with B's size, the RAID0, a VD over
//     all of it, a pattern written; stopped.
//  3. Started on B's dravo.conf: B's lists and pattern, no copy stands in.
//  4. dravo.conf deleted, `restore config --auto`: B's record; started: B.
struct Sizes {
  const char* name;
  const char* system_a;  // "": the whole drive
  const char* system_b;
};
void PrintTo(const Sizes& c, std::ostream* out) { *out << c.name; }

class ReusedDriveSizes : public ReusedDrive, public testing::WithParamInterface<Sizes> {};

TEST_P(ReusedDriveSizes, reused_drive_never_brings_back_its_old_system) {
  UseNvmeDrives(kDrives, "512MiB");
  ASSERT_NO_FATAL_FAILURE(LeaveSystemA(GetParam().system_a));
  ASSERT_NO_FATAL_FAILURE(BuildSystemB(GetParam().system_b));
  ExpectOnlySystemBComesBack();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReusedDriveSizes,
                         testing::Values(
                             // A's copies behind the capacity, B's behind 256 MiB.
                             Sizes{"whole_then_restricted", "", "256MiB"},
                             // A's locator and copies behind 128 MiB, B's behind the capacity.
                             Sizes{"restricted_then_whole", "128MiB", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// copy_left_behind_the_capacity_never_outweighs_the_restricted_area:
//  1. System A's PDs over the whole of nvme0-2; the copies behind the
//     capacity kept aside; A's dravo.conf gone.
//  2. System B's PDs of 256 MiB, the RAID0, a VD, a pattern; stopped.
//  3. A's copies put back behind the capacity, as a creation that wiped
//     nothing (an earlier server's) left them.
//  4. As steps 3 and 4 above: only B comes back.
TEST_F(ReusedDrive, copy_left_behind_the_capacity_never_outweighs_the_restricted_area) {
  UseNvmeDrives(kDrives, "512MiB");
  ASSERT_NO_FATAL_FAILURE(LeaveSystemA(""));
  std::vector<std::string> system_a;
  for (int drive = 0; drive < kDrives; ++drive)
    system_a.push_back(scenario::read_image(root_, drive, scenario::full_area(root_, drive), scenario::kBothSlotsBytes));
  ASSERT_NO_FATAL_FAILURE(BuildSystemB("256MiB"));
  for (int drive = 0; drive < kDrives; ++drive)
    scenario::write_image(root_, drive, scenario::full_area(root_, drive), system_a[drive]);
  ExpectOnlySystemBComesBack();
}

}  // namespace
