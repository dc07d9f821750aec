// A server killed outright in the middle of writes comes back with its data.
#include <regex>
#include <thread>

#include "server/host/tests/scenarios/group_steps.h"

namespace {

using namespace std::chrono_literals;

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
//  6. The flushed 16 MiB read back; Ctrl-C stops the server with exit code 0.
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
  std::thread writer([&] { interrupted = Sim({"vd-write", id, "0", std::to_string(4096), in_flight}); });
  std::this_thread::sleep_for(300ms);
  server_.reset();  // SIGKILL
  writer.join();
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

}  // namespace
