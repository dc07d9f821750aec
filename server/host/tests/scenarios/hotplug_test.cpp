// Drives pulled and plugged while the server runs, through dravo-sim, on a
// RAID5 group of four 256 MiB drives with one virtual drive. Every step goes
// through dravoctl and dravo-sim on the server's port, so the scenarios that
// matter in both modes run against the console and against the service.
#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "server/host/tests/scenarios/scenario.h"

namespace {

using namespace std::chrono_literals;
using scenario::eventually;
using scenario::Result;

constexpr std::size_t kChunk = 1u << 20;  // one vd-write
constexpr std::size_t kChunkBlocks = kChunk / 4096;

using scenario::controller;
using scenario::field;
using scenario::nqn;
using scenario::has;

// How the server runs: the console ("debug", always on the console port) or
// the service, started as the service control manager starts it, on the
// test's port.
struct Mode {
  const char* name;
  bool service;
};
constexpr Mode kConsole{"Console", false};
constexpr Mode kService{"Service", true};
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class Hotplug : public scenario::Scenario {
 protected:
  // The default machine with 256 MiB drives, so a group initialises in seconds.
  void UseSmallDrives() {
    std::istringstream in(host_test::read_text(DRAVO_DEFAULT_MACHINE));
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) out << (line == "    size: 2GiB" ? "    size: 256MiB" : line) << '\n';
    UseMachine(out.str());
  }

  // The server in `mode_`, answering on its port.
  void Start() {
    UseSmallDrives();
    if (mode_.service) return StartServer();
    StartConsole();
  }

  std::string Ctl(const std::vector<std::string>& args) const {
    return Scenario::Ctl(args, mode_.service ? Port() : kConsolePort);
  }

  // PD0-3 of drives 0-3, DG0 of RAID5 over them and VD0 on all of it, initialised.
  void CreateGroup() {
    Ctl({"create", "pd", "-q", nqn(0), nqn(1), nqn(2), nqn(3)});
    Ctl({"create", "dg", "-q", "RAID5", "0-3"});
    Ctl({"create", "vd", "0"});
    ExpectStateWithin("dg", 0, "OPTIMAL", 120s);
  }

  std::string State(const char* noun, int id) const {
    return field(Ctl({"describe", noun, std::to_string(id)}), "State:");
  }

  void ExpectStateWithin(const char* noun, int id, const std::string& state, std::chrono::seconds limit) const {
    std::string last;
    EXPECT_TRUE(eventually([&] { return (last = State(noun, id)) == state; }, limit))
        << noun << id << " stays " << last << ", not " << state;
  }

  std::string Events() const { return Ctl({"list", "event"}); }

  void ExpectEventWithin(const std::string& text, std::chrono::seconds limit) const {
    EXPECT_TRUE(eventually([&] { return has(Events(), text); }, limit)) << text << "\n" << Events();
  }

  // The controller's line of `dravo-sim list`.
  static std::string ControllerLine(int drive) {
    const std::string list = Hands({"list"});
    const std::size_t at = list.find("controller " + controller(drive) + " ");
    return at == std::string::npos ? "" : list.substr(at, list.find('\n', at) - at);
  }

  // The n-th chunk of known data, as a file under the root.
  std::string Chunk(int n) const {
    std::mt19937 random(static_cast<unsigned>(n) + 1);
    std::string data(kChunk, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::filesystem::path file = root_ / ("chunk" + std::to_string(n) + ".bin");
    std::ofstream(file, std::ios::binary) << data;
    return file.string();
  }
  static std::string ChunkBlock(int n) { return std::to_string(n * kChunkBlocks); }

  // vd-write of chunk after chunk on VD0 from chunk 0, two more once `stop` is
  // set; the result of each.
  std::vector<Result> WriteUntil(const std::atomic<bool>& stop) const {
    std::vector<Result> results;
    for (int n = 0, after_stop = 0; after_stop < 2; ++n) {
      if (stop) ++after_stop;
      const std::string file = Chunk(n);
      results.push_back(Sim({"vd-write", "0", "0", ChunkBlock(n), file}));
    }
    return results;
  }

  void ExpectChunks(int count, const char* when) const {
    for (int n = 0; n < count; ++n) {
      const Result r = Sim({"vd-verify", "0", "0", ChunkBlock(n), Chunk(n)});
      EXPECT_EQ(r.code, 0) << "chunk " << n << " " << when << ": " << r.output;
    }
  }

  Mode mode_ = kService;
};

class HotplugInBothModes : public Hotplug, public testing::WithParamInterface<Mode> {
 protected:
  HotplugInBothModes() { mode_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, HotplugInBothModes, testing::Values(kConsole, kService),
                         [](const testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// Steps:
//  1. PD0-3, a RAID5 group over them and a virtual drive, initialised.
//  2. vd-write runs chunk after chunk while drive 1 is pulled with dravo-sim
//     unplug: every write succeeds, the group is DEGRADED, PD1 MISSING, and the
//     events list PD1's hot-remove and both state changes; every chunk verifies.
//  3. Drive 1 is plugged back: PD1 is hot-plugged and the group rebuilds to
//     OPTIMAL.
//  4. Drive 2 is pulled: the group is DEGRADED again and every chunk verifies.
TEST_P(HotplugInBothModes, AMemberPulledDuringWritesRebuildsWhenPluggedBackAndKeepsTheData) {
  Start();
  CreateGroup();

  std::atomic<bool> stop{false};
  std::vector<Result> writes;
  const std::uint64_t before_writes = scenario::vd_written(0);
  std::thread writer([&] { writes = WriteUntil(stop); });
  EXPECT_TRUE(scenario::written_past(0, before_writes, 60s));  // the writes are under way
  Hands({"unplug", controller(1)});
  ExpectStateWithin("dg", 0, "DEGRADED", 30s);
  stop = true;
  writer.join();
  for (std::size_t n = 0; n < writes.size(); ++n) EXPECT_EQ(writes[n].code, 0) << "chunk " << n << ": " << writes[n].output;
  EXPECT_EQ(State("pd", 1), "MISSING");
  const std::string events = Events();
  EXPECT_TRUE(has(events, "Physical Drive 1 has been hot-removed.")) << events;
  EXPECT_TRUE(has(events, "Physical Drive 1 state has transitioned from online to missing.")) << events;
  EXPECT_TRUE(has(events, "Drive Group 0 state has transitioned from optimal to degraded.")) << events;
  const int written = static_cast<int>(writes.size());
  ExpectChunks(written, "while degraded");

  Hands({"plug", controller(1)});
  ExpectEventWithin("Physical Drive 1 has been hot-plugged.", 30s);
  ExpectStateWithin("dg", 0, "OPTIMAL", 300s);

  Hands({"unplug", controller(2)});
  ExpectStateWithin("dg", 0, "DEGRADED", 30s);
  ExpectChunks(written, "after the rebuild, without drive 2");
  StopServer();
}

// Steps:
//  1. PD0-3 and a RAID5 group; drive 2 is pulled and PD2 is MISSING.
//  2. Drive 2 returns as a new device under the operating system's driver
//     (plug inbox): the server binds it to the storage driver again and
//     hot-plugs PD2.
//  3. Drive 5, configured nowhere, leaves and returns the same way: it stays
//     with the operating system and no drive is added.
TEST_F(Hotplug, AConfiguredDriveReturningUnderTheInboxDriverIsBoundAgainAnUnknownOneIsLeft) {
  Start();
  CreateGroup();
  Hands({"unplug", controller(2)});
  ExpectStateWithin("pd", 2, "MISSING", 30s);

  Hands({"plug", controller(2), "inbox"});
  ExpectEventWithin("Physical Drive 2 has been hot-plugged.", 30s);
  EXPECT_TRUE(has(ControllerLine(2), "owner=dravo present=yes")) << ControllerLine(2);
  EXPECT_NE(State("pd", 2), "MISSING");

  Hands({"unplug", controller(5)});
  Hands({"plug", controller(5), "inbox"});
  EXPECT_TRUE(eventually([] { return has(host_test::server_log(), "ignore nvme disk"); }, 10s))
      << host_test::server_log();
  EXPECT_TRUE(has(ControllerLine(5), "owner=inbox present=yes")) << ControllerLine(5);
  EXPECT_FALSE(has(Ctl({"list", "pd"}), nqn(5)));
  StopServer();
}

TEST_P(HotplugInBothModes, APowerEventReachesTheServerAsItsDebugLine) {
  Start();
  for (const auto& [code, line] : {std::pair{"4", "HandlePowerEvent PBT_APMSUSPEND"},
                                   std::pair{"7", "HandlePowerEvent PBT_APMRESUMESUSPEND"}}) {
    Hands({"power", code});
    EXPECT_TRUE(eventually([&] { return has(host_test::server_log(), line); }, 10s)) << line;
  }
  StopServer();
}

}  // namespace
