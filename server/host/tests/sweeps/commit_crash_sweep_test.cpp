// Every crash point of a commit, on the real dravo_server: for a commit to k
// drives (k = 1, and 4 members of a RAID5 group), and every N from 1 to the
// commit's last internal write (each drive's second slot, then its first,
// record before header), the server dies at the N-th (`dravo-sim crash`):
// nothing from there on is written, file or drive. N = 0 stops the commit at
// its first file operation instead (the temporary file cannot be made; the
// server then is killed), and the last N lets the whole commit through
// before the kill. Then, both ways back:
//  - at rest: every drive holds a whole copy;
//  - dravo.conf deleted, `restore config --auto` writes a record of the state
//    before the change or the one in flight, never older than the newest
//    whole copy on any drive (no torn copy preferred);
//  - the file as the crash left it put back, the start holds the same choice
//    of states, and no drive or group is offline.
// The change is PD0's locate flag, set and cleared in turn.
#include <filesystem>
#include <fstream>

#include "server/host/tests/scenarios/config_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scenario::has;
using scenario::nqn;

constexpr int kWritesPerDrive = 6;        // two slots, a record, a header and a flush each

bool locating(const dvapi::DravoConfig& config) {
  const auto found = config.pd_map_v3().find(0);
  return found != config.pd_map_v3().end() && (found->second.flags() & dvapi::PDF_LOCATING) != 0;
}

class CommitCrashSweep : public scenario::ConfigAtRest, public testing::WithParamInterface<int> {
 protected:
  // The drives' PDs, and with more than one a RAID5 group of them with a VD.
  void Build(int drives) {
    UseNvmeDrives(drives, "256MiB");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    if (drives == 1) {
      Ctl({"create", "pd", "-q", nqn(0)});
    } else {
      CreateGroupWithVd("RAID5", 0, drives);
    }
  }

  // What every drive holds at rest; the newest whole epoch among them.
  std::uint64_t ExpectWholeCopies(int drives, const std::string& where) const {
    std::uint64_t newest = 0;
    for (int drive = 0; drive < drives; ++drive) {
      const scenario::DriveCopies copies = scenario::read_drive_copies(root_, drive);
      EXPECT_TRUE(copies.any_whole()) << where << ": nvme" << drive << " holds no whole copy";
      if (const dvapi::DravoConfig* record = copies.newest()) newest = std::max(newest, record->config_epoch());
    }
    return newest;
  }

  // After the start: nothing offline or failed.
  void ExpectNothingOffline(int drives, const std::string& where) const {
    const std::string pds = Ctl({"list", "pd"});
    EXPECT_FALSE(has(pds, "OFFLINE") || has(pds, "FAILED")) << where << "\n" << pds;
    if (drives > 1) {
      const std::string state = scenario::field(Ctl({"describe", "dg", "0"}), "State:");
      EXPECT_FALSE(has(state, "OFFLINE") || has(state, "FAILED")) << where << ": DG0 " << state;
    }
  }
};

TEST_P(CommitCrashSweep, EveryCrashPointComesBackBothWays) {
  const int drives = GetParam();
  ASSERT_NO_FATAL_FAILURE(Build(drives));
  bool before = false;
  for (int n = 0; n <= kWritesPerDrive * drives + 1; ++n) {
    const std::string where = std::to_string(drives) + " drives, cut at write " + std::to_string(n);
    if (n == 0) {
      scenario::block_dravo_conf();
    } else {
      Hands({"crash", "IOCTL_PCI_INTERNAL_IO", std::to_string(n)});
    }
    (void)Dravoctl({"edit", "pd", "0", "locating", before ? "stop" : "start"});
    server_.reset();  // gone already, or killed after the whole commit
    if (n == 0) fs::remove(scenario::dravo_conf_blocker());

    const std::uint64_t newest_copy = ExpectWholeCopies(drives, where);
    const std::string crash_left = host_test::read_text(scenario::dravo_conf());
    const std::optional<dvapi::DravoConfig> restored = RestoreWithoutFile();
    ASSERT_TRUE(restored) << where;
    EXPECT_GE(restored->config_epoch(), newest_copy) << where << ": a torn or older copy restored";
    std::ofstream(scenario::dravo_conf(), std::ios::binary | std::ios::trunc) << crash_left;

    ASSERT_NO_FATAL_FAILURE(StartServer());
    ExpectNothingOffline(drives, where);
    const std::optional<dvapi::DravoConfig> started = scenario::read_dravo_conf();
    ASSERT_TRUE(started) << where;
    // Either state is sound: the change was in flight at the crash.
    EXPECT_TRUE(locating(*started) == before || locating(*started) == !before) << where;
    if (n == kWritesPerDrive * drives + 1) {
      EXPECT_EQ(locating(*restored), !before) << where << ": the whole commit restored";
      EXPECT_EQ(locating(*started), !before) << where << ": the whole commit started";
    }
    before = locating(*started);
    if (HasFailure()) break;
  }
  StopServer();
}

INSTANTIATE_TEST_SUITE_P(Drives, CommitCrashSweep, testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_drives"; });

}  // namespace
