// What the server knows of a drive shows on its enclosure slot, read back with
// `dravo-sim leds` (the default machine's slot ports speak NPEM: one control
// byte per pattern). nvmeN sits behind port 0000:<20 + 2N>:00.0 for N < 4.
//
// created_drive_shows_normal_locate_hotspare_and_missing:
//   1. `dravoctl create pd` of nvme0-nvme2: their slots show normal.
//   2. `edit pd 0 locating start`: locate; the other slots stay normal.
//   3. `edit pd 0 locating stop`: normal again.
//   4. `edit pd 2 hotspare global`: hotspare; `hotspare none`: normal again.
//   5. A RAID1 group of PD0-PD1; `dravo-sim unplug nvme0`: missing.
//   6. A stop and a start with nvme0 still out: missing again.
//
// replacement_shows_rebuild_until_it_ends, member_put_back_shows_rebuild_until_it_ends:
//   1. PD0-PD2 from nvme0-nvme2, a RAID5 group of them (four 256 MiB drives:
//      a rebuilt drive's image fills its whole size).
//   2. `dravo-sim unplug nvme1`: its slot shows missing.
//   3. `replace pd 1` with nvme3 (the emptied slot turns normal), or
//      `dravo-sim plug nvme1`: the slot of PD1's drive shows rebuild while
//      PD1 reads REBUILD, the other members' slots normal.
//   4. When the rebuild ends that slot shows normal.
#include <cstdio>
#include <map>
#include <sstream>

#include "server/host/tests/scenarios/group_steps.h"

namespace {

using scenario::Result;
using namespace std::chrono_literals;

constexpr const char* kNqn = "nqn.2024-01.com.dravo:sim-nvme-";

std::string SlotPort(int nvme) {
  char port[16];
  std::snprintf(port, sizeof port, "0000:%02x:00.0", 0x20 + 2 * nvme);
  return port;
}

// The pattern an NPEM control byte stands for.
std::string PatternOf(unsigned npem) {
  static const std::map<unsigned, std::string> kPatterns = {
      {0x05, "normal"}, {0x11, "failure"}, {0x21, "rebuild"},
      {0x09, "locate"}, {0x81, "hotspare"}, {0x01, "missing"}};
  const auto named = kPatterns.find(npem);
  return named == kPatterns.end() ? "npem " + std::to_string(npem) : named->second;
}

class DriveStatesReachTheLeds : public scenario::GroupScenario {
 protected:
  // Slot port -> pattern, from lines "port <bdf> slot=.. power=.. attention=.. npem=0x..".
  static std::map<std::string, std::string> Leds() {
    const Result leds = Sim({"leds"});
    EXPECT_EQ(leds.code, 0) << leds.output;
    std::map<std::string, std::string> patterns;
    std::istringstream lines(leds.output);
    for (std::string line; std::getline(lines, line);) {
      char port[16];
      unsigned npem = 0;
      if (std::sscanf(line.c_str(), "port %15s slot=%*s power=%*s attention=%*s npem=%x", port, &npem) == 2)
        patterns[port] = PatternOf(npem);
    }
    return patterns;
  }

  static std::string Led(int nvme) { return Leds()[SlotPort(nvme)]; }

  static bool LedBecomes(int nvme, const std::string& pattern) {
    return scenario::eventually([&] { return Led(nvme) == pattern; }, 30s);
  }

  static void Expect(const std::vector<std::string>& args) {
    const Result run = Dravoctl(args);
    ASSERT_EQ(run.code, 0) << run.output;
  }

  static void CreatePds(int count) {
    std::vector<std::string> args{"create", "pd"};
    for (int i = 0; i < count; ++i) args.push_back(kNqn + std::to_string(i));
    Expect(args);
  }

  // The State column of `list pd` for one drive, e.g. "REBUILD (10.93% in-progress)".
  // Steps 1 and 2 of the rebuild scenarios.
  void LoseMemberOne() {
    UseNvmeDrives(4, "256MiB");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(CreatePds(3));
    ASSERT_NO_FATAL_FAILURE(Expect({"create", "dg", "RAID5", "0-2"}));
    ASSERT_EQ(Sim({"unplug", "nvme1"}).code, 0);
    EXPECT_TRUE(LedBecomes(1, "missing")) << Led(1);
  }

  // Steps 3 and 4: PD1, now on `nvme`, is rebuilt.
  static void ExpectRebuildShownOn(int nvme) {
    EXPECT_TRUE(LedBecomes(nvme, "rebuild")) << Led(nvme);
    EXPECT_EQ(PdState(1).rfind("REBUILD", 0), 0u) << PdState(1);
    for (const int member : {0, 2}) EXPECT_EQ(Led(member), "normal") << SlotPort(member);
    ASSERT_TRUE(scenario::eventually([] { return PdState(1) == "ONLINE"; }, 180s)) << PdState(1);
    EXPECT_TRUE(LedBecomes(nvme, "normal")) << Led(nvme);
  }

  static std::string PdState(int pd_id) {
    const Result listed = Dravoctl({"list", "pd", "--format", "json"});
    const std::string key = "\"PdId\": " + std::to_string(pd_id) + ",";
    const std::size_t pd = listed.output.find(key);
    if (pd == std::string::npos) return "";
    const std::size_t state = listed.output.find("\"State\": \"", pd);
    if (state == std::string::npos) return "";
    const std::size_t begin = state + 10;
    return listed.output.substr(begin, listed.output.find('"', begin) - begin);
  }
};

TEST_F(DriveStatesReachTheLeds, created_drive_shows_normal_locate_hotspare_and_missing) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(CreatePds(3));
  for (const int created : {0, 1, 2}) EXPECT_EQ(Led(created), "normal") << SlotPort(created);

  ASSERT_NO_FATAL_FAILURE(Expect({"edit", "pd", "0", "locating", "start"}));
  EXPECT_EQ(Led(0), "locate");
  for (int other = 1; other < 4; ++other) EXPECT_EQ(Led(other), "normal") << SlotPort(other);
  ASSERT_NO_FATAL_FAILURE(Expect({"edit", "pd", "0", "locating", "stop"}));
  EXPECT_EQ(Led(0), "normal");

  ASSERT_NO_FATAL_FAILURE(Expect({"edit", "pd", "2", "hotspare", "global"}));
  EXPECT_EQ(Led(2), "hotspare");
  ASSERT_NO_FATAL_FAILURE(Expect({"edit", "pd", "2", "hotspare", "none"}));
  EXPECT_EQ(Led(2), "normal");

  ASSERT_NO_FATAL_FAILURE(Expect({"create", "dg", "RAID1", "0", "1"}));
  ASSERT_EQ(Sim({"unplug", "nvme0"}).code, 0);
  EXPECT_TRUE(LedBecomes(0, "missing")) << Led(0);

  StopServer();
  StartServer();
  EXPECT_TRUE(LedBecomes(0, "missing")) << Led(0);
}

TEST_F(DriveStatesReachTheLeds, replacement_shows_rebuild_until_it_ends) {
  ASSERT_NO_FATAL_FAILURE(LoseMemberOne());
  ASSERT_NO_FATAL_FAILURE(Expect({"replace", "pd", "1", kNqn + std::string("3")}));
  ExpectRebuildShownOn(3);
  EXPECT_EQ(Led(1), "normal");  // the emptied slot is released
}

TEST_F(DriveStatesReachTheLeds, member_put_back_shows_rebuild_until_it_ends) {
  ASSERT_NO_FATAL_FAILURE(LoseMemberOne());
  ASSERT_EQ(Sim({"plug", "nvme1"}).code, 0);
  ExpectRebuildShownOn(1);
}

}  // namespace
