// What the data scenarios do to drive groups, all through dravoctl and
// dravo-sim: a machine of small NVMe drives, groups built and followed by
// their described state, known data written and verified, and a consistency
// check read back from the event list.
#pragma once

#include <cstdio>
#include <random>
#include <sstream>

#include "server/host/tests/scenarios/scenario.h"

namespace scenario {

class GroupScenario : public Scenario {
 protected:

  // The default machine with `count` NVMe drives of `size` (a machine-file size).
  void UseNvmeDrives(int count, const std::string& size) {
    std::istringstream in(host_test::read_text(DRAVO_DEFAULT_MACHINE));
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("    - {id: nvme", 0) == 0) continue;
      out << (line == "    size: 2GiB" ? "    size: " + size : line) << '\n';
      if (line != "  controllers:") continue;
      for (int i = 0; i < count; ++i) {
        char entry[200];
        std::snprintf(entry, sizeof entry,
                      "    - {id: nvme%d, pci: \"0000:%02x:00.0\", slot: %d, serial: \"DSIM%014d\", nqn: \"%s\"}\n",
                      i, 0x21 + 2 * i, i + 1, i, nqn(i).c_str());
        out << entry;
      }
    }
    UseMachine(out.str());
  }

  // PDs made of drives [first, first + count), a group of `mode` over them and
  // one virtual drive on all of it; the group's id.
  static int CreateGroupWithVd(const std::string& mode, int first, int count) {
    std::vector<std::string> create{"create", "pd", "-q"};
    for (int i = first; i < first + count; ++i) create.push_back(nqn(i));
    Ctl(create);
    const std::string created =
        Ctl({"create", "dg", "-q", mode, std::to_string(first) + "-" + std::to_string(first + count - 1)});
    const std::size_t at = created.find("DG");
    EXPECT_NE(at, std::string::npos) << created;
    const int dg = at == std::string::npos ? -1 : std::stoi(created.substr(at + 2));
    Ctl({"create", "vd", std::to_string(dg)});
    return dg;
  }

  // The described state of a group: OPTIMAL, DEGRADED, "INIT (12.50% in-progress)", ...;
  // the refusal's text when there is none.
  static std::string DgState(int dg) {
    const Result r = Dravoctl({"describe", "dg", std::to_string(dg)});
    return r.code == 0 ? field(r.output, "State:") : r.output;
  }

  static void ExpectDgStateWithin(int dg, const std::string& state, std::chrono::seconds limit) {
    std::string last;
    EXPECT_TRUE(eventually([&] { return (last = DgState(dg)) == state; }, limit))
        << "DG" << dg << " stays " << last << ", not " << state;
  }

  // A file of `bytes` pseudo-random bytes under the machine root.
  std::string Pattern(const std::string& name, std::size_t bytes, unsigned seed) const {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::filesystem::path file = root_ / name;
    std::ofstream(file, std::ios::binary) << data;
    return file.string();
  }

  static std::string Events() { return Ctl({"list", "event"}); }

  // A manual check of `dgs` that runs to its end and finds no inconsistent row:
  // each group's part completes, and no event tells of an inconsistency
  // (found or fixed) or of an aborted part.
  static void ExpectConsistencyCheckFindsNothing(const std::vector<int>& dgs) {
    std::vector<std::string> start{"start", "cc", "manual_task"};
    for (int dg : dgs) start.push_back(std::to_string(dg));
    Ctl(start);
    const auto ended = [&](const std::string& events) {
      if (events.find("aborted") != std::string::npos) return true;
      for (int dg : dgs)
        if (events.find("DG" + std::to_string(dg) + " CC has completed.") == std::string::npos) return false;
      return true;
    };
    ASSERT_TRUE(eventually([&] { return ended(Events()); }, 300s)) << Events();
    const std::string events = Events();
    EXPECT_EQ(events.find("nconsistenc"), std::string::npos) << events;
    EXPECT_EQ(events.find("aborted"), std::string::npos) << events;
    for (int dg : dgs) EXPECT_EQ(DgState(dg), "OPTIMAL") << "DG" << dg;
  }
};

}  // namespace scenario
