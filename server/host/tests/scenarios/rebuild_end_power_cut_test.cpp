// A power cut as a rebuild ends: what the record calls rebuilt is on the
// new member's medium before the record says so. Runs the real dravo_server,
// dravoctl and dravo-sim.
#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;
using scenario::controller;
using scenario::eventually;
using scenario::field;
using scenario::has;
using scenario::nqn;

struct RebuildCase {
  const char* name;
  const char* mode;
  int members;     // DG0 of nvme0..; the new drive is the next
  int pulled;      // the member whose drive is pulled
  bool spare;      // the new drive a dedicated spare that takes over by itself
  // Started dirty with a member rebuilding, a parity group cannot vouch for
  // its parity and starts FAILED until `marker forced_online`.
  bool starts_failed;
};

void PrintTo(const RebuildCase& c, std::ostream* out) { *out << c.name; }

class RebuildEndPowerCut : public scenario::GroupScenario, public testing::WithParamInterface<RebuildCase> {
 protected:
  // The described state of PD `pd`, e.g. "REBUILD (10.93% in-progress)".
  static std::string PdState(int pd) {
    return field(Ctl({"describe", "pd", std::to_string(pd)}), "State:");
  }
};

// rebuilt_data_survives_a_cut_in_the_rebuilds_end:
//  1. DG0 over the drives with VD0 on all of it, 8 MiB patterns at its start,
//     middle and end, flushed; one member's drive pulled.
//  2. The new drive takes its place (`replace pd`, or the dedicated spare by
//     itself); with the server armed for a power cut, the rebuild is left to
//     run and the server dies at the new drive's second internal I/O of the
//     rebuild's end: before the fix, the second of the commit that calls the
//     member rebuilt (dravo.conf written, no copy yet, the rebuilt blocks in
//     the drive's volatile cache); now the commit's first, after their flush.
//  3. The power comes back: every unflushed write is lost. dravo.conf calls
//     the member rebuilt, every member's copy still shows it rebuilding: the
//     start resumes the rebuild from the copies' position (a RAID5 group,
//     dirty with a member rebuilding, through `marker forced_online`), the
//     group comes to OPTIMAL and every pattern reads back with every member
//     present.
TEST_P(RebuildEndPowerCut, rebuilt_data_survives_a_cut_in_the_rebuilds_end) {
  const RebuildCase& c = GetParam();
  const int fresh = c.members;
  const int fresh_pd = c.spare ? fresh : c.pulled;  // a replacement takes the pulled PD's id
  UseNvmeDrives(c.members + 1, "1GiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = CreateGroupWithVd(c.mode, 0, c.members);
  ExpectDgStateWithin(dg, "OPTIMAL", 120s);
  const std::optional<dvapi::DravoConfig> built = scenario::read_dravo_conf();
  ASSERT_TRUE(built);
  const std::uint64_t total = built->dg_map().at(dg).virtual_drives_map().at(0).block_num();
  ASSERT_GT(total, 3u * 2048);
  const std::uint64_t starts[] = {0, total / 2 - 1024, total - 2048};
  std::vector<std::string> patterns;
  for (int i = 0; i < 3; ++i) {
    patterns.push_back(Pattern("pattern" + std::to_string(i) + ".bin", 8 << 20, 91 + i));
    Hands({"vd-write", "0", "0", std::to_string(starts[i]), patterns.back()});
  }
  Hands({"vd-flush", "0", "0"});

  if (c.spare) {
    Ctl({"create", "pd", "-q", nqn(fresh)});
    Ctl({"edit", "pd", std::to_string(fresh), "hotspare", std::to_string(dg)});
  }
  Hands({"power-cut", "arm", "lose-all"});
  Hands({"unplug", controller(c.pulled)});
  if (!c.spare) Ctl({"replace", "pd", std::to_string(c.pulled), nqn(fresh)});
  // Under way: only the rebuild's end writes the new drive from here on.
  ASSERT_TRUE(eventually([&] {
                const std::string state = PdState(fresh_pd);
                return has(state, "REBUILD (") && !has(state, "(0.00%");
              }, 120s))
      << PdState(fresh_pd);
  Hands({"crash", "IOCTL_PCI_INTERNAL_IO", "2", controller(fresh)});
  ASSERT_TRUE(server_->service.WaitEnded(300s)) << "the rebuild never ended\n" << host_test::server_log();
  server_.reset();
  EXPECT_TRUE(has(Hands({"power-cut"}), "unflushed writes kept"));

  ASSERT_NO_FATAL_FAILURE(StartServer());
  // No member's copy saw the rebuild end: it resumes where they say.
  EXPECT_TRUE(has(host_test::server_log(), "but no member's copy saw its rebuild end")) << host_test::server_log();
  if (c.starts_failed) {
    EXPECT_EQ(DgState(dg), "FAILED");
    Ctl({"edit", "dg", std::to_string(dg), "marker", "forced_online"});
  }
  ExpectDgStateWithin(dg, "OPTIMAL", 300s);
  for (int i = 0; i < 3; ++i) {
    const host_test::Result verified = Sim({"vd-verify", "0", "0", std::to_string(starts[i]), patterns[i]});
    EXPECT_EQ(verified.code, 0) << "pattern " << i << ": " << verified.output;
  }
  StopServer();
}

const RebuildCase kCases[] = {
    {"raid5_replace", "RAID5", 3, 1, false, true},
    {"raid5_spare", "RAID5", 3, 1, true, true},
    {"raid1_member0_replaced", "RAID1", 2, 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RebuildEndPowerCut, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
