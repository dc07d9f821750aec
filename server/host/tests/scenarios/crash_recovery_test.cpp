// A server killed outright in the middle of writes comes back with its data,
// and one killed during configuration changes keeps every change it answered.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;
using scenario::controller;

class CrashRecovery : public scenario::GroupScenario {};

// Steps:
//  1. Four 256 MiB NVMe drives; dravoctl makes them PDs, a RAID5 group and a
//     virtual drive, and waits for the group to be OPTIMAL.
//  2. dravo-sim writes 16 MiB of known data through the virtual drive and
//     flushes it.
//  3. While a 64 MiB write behind it runs, the server gets SIGKILL.
//  4. The server starts again: the group, left dirty, is resynchronised (a
//     resync event) and becomes OPTIMAL.
//  5. A manual consistency check runs to its end without an inconsistency.
//  6. The flushed 16 MiB read back; the stop control ends the server.
TEST_F(CrashRecovery, KilledDuringWritesResyncsChecksCleanAndKeepsFlushedWrites) {
  UseNvmeDrives(4, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const int dg = CreateGroupWithVd("RAID5", 0, 4);
  ExpectDgStateWithin(dg, "OPTIMAL", 120s);
  const std::string id = std::to_string(dg);

  const std::string flushed = Pattern("flushed.bin", 16u << 20, 1);
  const std::string in_flight = Pattern("in_flight.bin", 64u << 20, 2);
  Hands({"vd-write", id, "0", "0", flushed});
  Hands({"vd-flush", id, "0"});

  scenario::Result interrupted;
  const std::uint64_t written = scenario::vd_written(dg);
  // Killed while its writes wait on drive 2, however fast the machine writes.
  Hands({"hold-writes", controller(2), "0"});
  std::thread writer([&] { interrupted = Sim({"vd-write", id, "0", std::to_string(4096), in_flight}); });
  const bool under_way =
      scenario::eventually([&] { return std::atoi(Hands({"held-writes", controller(2)}).c_str()) > 0; }, 60s);
  EXPECT_LT(scenario::vd_written(dg), written + in_flight.size());
  server_.reset();  // SIGKILL
  writer.join();
  ASSERT_TRUE(under_way) << interrupted.output;
  EXPECT_NE(interrupted.code, 0) << "the write ended before the kill: " << interrupted.output;

  ASSERT_NO_FATAL_FAILURE(StartServer());
  ExpectDgStateWithin(dg, "OPTIMAL", 300s);
  const std::string events = Events();
  EXPECT_TRUE(std::regex_search(events, std::regex("Drive Group " + id + " state has transitioned from \\w+ to resync")))
      << events;
  ExpectConsistencyCheckFindsNothing({dg});
  const scenario::Result verified = Sim({"vd-verify", id, "0", "0", flushed});
  EXPECT_EQ(verified.code, 0) << verified.output;
  StopServer();
}

// Steps:
//  1. Four 256 MiB NVMe drives; a RAID5 group of PD0-PD3.
//  2. 40 rounds: the group's rebuild speed is changed over and over
//     (low, normal, high, ...) while the server gets SIGKILL at a random
//     moment; the last change answered OK is noted.
//  3. After each kill, at rest: every member holds a whole copy, and the
//     newest of dravo.conf and the whole copies holds the last answered
//     speed or the one in flight. The server then starts again.
TEST_F(CrashRecovery, KilledDuringConfigurationChangesKeepsEveryAnsweredChange) {
  constexpr int kRounds = 40;
  constexpr int kMembers = 4;
  const std::vector<std::pair<const char*, int>> speeds{
      {"low", dvapi::RBS_LOW}, {"normal", dvapi::RBS_NORMAL}, {"high", dvapi::RBS_HIGH}};
  UseNvmeDrives(kMembers, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", scenario::nqn(0), scenario::nqn(1), scenario::nqn(2), scenario::nqn(3)});
  const std::string created = Ctl({"create", "dg", "-q", "RAID5", "0-3"});
  const std::string dg = created.substr(created.find("DG") + 2, 1);
  // The stored speed is "normal" now: the changes start with "high".
  std::size_t next = 2;
  std::mt19937 random(40);

  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> answered{next - 1};  // index of the last speed answered OK
    std::thread changer([&] {
      for (std::size_t i = next; !stop; ++i) {
        const scenario::Result r = Dravoctl({"edit", "dg", dg, "rebuild_speed", speeds[i % 3].first});
        if (r.code != 0) break;
        answered = i;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(50, 1500)(random)));
    server_.reset();  // SIGKILL
    stop = true;
    changer.join();

    const std::size_t last = answered;
    std::vector<const dvapi::DravoConfig*> records;
    const std::optional<dvapi::DravoConfig> file = scenario::read_dravo_conf();
    if (file) records.push_back(&*file);
    std::vector<scenario::DriveCopies> copies;
    for (int drive = 0; drive < kMembers; ++drive) copies.push_back(scenario::read_drive_copies(root_, drive));
    for (int drive = 0; drive < kMembers; ++drive) {
      EXPECT_TRUE(copies[drive].any_whole()) << "round " << round << ": nvme" << drive << " holds no whole copy";
      if (const dvapi::DravoConfig* newest = copies[drive].newest()) records.push_back(newest);
    }
    ASSERT_FALSE(records.empty()) << "round " << round;
    const dvapi::DravoConfig* newest = *std::max_element(
        records.begin(), records.end(), [](auto* a, auto* b) { return a->config_epoch() < b->config_epoch(); });
    ASSERT_EQ(newest->dg_map().size(), 1u) << "round " << round;
    const int stored = newest->dg_map().begin()->second.rebuild_speed();
    EXPECT_TRUE(stored == speeds[last % 3].second || stored == speeds[(last + 1) % 3].second)
        << "round " << round << ": stored speed " << stored << ", last answered " << speeds[last % 3].first;
    next = (stored == speeds[last % 3].second ? last : last + 1) + 1;

    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
  StopServer();
}

}  // namespace
