// `restore config` cancelled and killed at each of its steps, on the real
// dravo_server's machine: whatever point it ends at, the next start serves
// the newest state (no older file ever overwrites the drives' newer copies),
// and only a restore that ran to its end makes the copy the operator chose
// the one that starts.
//
// A step is a platform call a fault knob of the simulated machine can name
// (the instance mutex, each controller's driver list and its move to the OS,
// the disk list, each disk's open, size and reads of both places of its
// copies, the temporary file's write and flush, the old file's read and its
// .bak, the rename). An uncut run logs them (DRAVO_SIM_STEP_LOG); then for
// each n the client dies by SIGKILL where its n-th step would run
// (DRAVO_SIM_CRASH_STEP), and its own log shows the crash came there. The
// operator's answers are the same on every run, so each point is one state.
// A restore never writes the drives, so what a point leaves is the
// controllers' owners and the files beside dravo.conf: a point that leaves
// what an earlier one left (the reads between two writes) is started once.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "platform/sim/machine/machine.h"
#include "server/host/tests/scenarios/config_service.h"

namespace {

namespace fs = std::filesystem;
using scenario::has;
using scenario::nqn;
using scenario::Result;
using namespace std::chrono_literals;

constexpr int kDrives = 2;
constexpr int kKilled = 128 + 9;  // SIGKILL

// A record apart from its epoch, which a start moves on.
dvapi::DravoConfig WithoutEpoch(dvapi::DravoConfig record) {
  record.clear_config_epoch();
  return record;
}

// A state the start must serve: its record and the lists it gives.
struct Served {
  dvapi::DravoConfig record;
  std::string lists;
};

class RestoreSweep : public scenario::ConfigAtRest {
 protected:
  // RAID1 of PD0-PD1, settled.
  void BuildGroup() {
    UseNvmeDrives(kDrives, "128MiB");
    // This process's machine, which hands the controllers back between points, on the test's root.
    std::string error;
    ASSERT_EQ(sim::Machine::reset(host_test::read_text(root_ / "machine.yaml"), &error), 0) << error;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Ctl({"create", "pd", "-q", nqn(0), nqn(1)});
    Ctl({"create", "dg", "-q", "RAID1", "0-1"});
    ExpectDgStateWithin(0, "OPTIMAL", 120s);
  }

  // VD0 of `size` with a pattern on it.
  void AddVdWithPattern(const std::string& size) {
    Ctl({"create", "vd", "0", size});
    ExpectDgStateWithin(0, "OPTIMAL", 120s);
    pattern_ = Pattern("vd0.bin", 1 << 20, 57);
    Hands({"vd-write", "0", "0", "0", pattern_});
    Hands({"vd-flush", "0", "0"});
  }

  // The state as a start leaves it: restarted, listed, stopped.
  Served Settle() {
    StopServer();
    EXPECT_NO_FATAL_FAILURE(StartServer());
    Served served{{}, Lists()};
    StopServer();
    const std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
    EXPECT_TRUE(record);
    if (record) served.record = *record;
    return served;
  }

  // What every point starts from: the drives' metadata areas and dravo.conf
  // (none when absent), with every controller the storage driver's.
  void TakeSnapshot() {
    tails_.clear();
    for (int drive = 0; drive < kDrives; ++drive) {
      const std::uint64_t at = scenario::full_area(root_, drive);
      tails_.push_back(scenario::read_image(root_, drive, at, fs::file_size(scenario::drive_image(root_, drive)) - at));
    }
    conf_ = fs::exists(scenario::dravo_conf()) ? std::optional(host_test::read_text(scenario::dravo_conf()))
                                               : std::nullopt;
  }

  void PutSnapshotBack() const {
    for (int drive = 0; drive < kDrives; ++drive) {
      scenario::write_image(root_, drive, scenario::full_area(root_, drive), tails_[drive]);
      ASSERT_EQ(sim::Machine::get().set_owner(scenario::controller(drive), sim::ControllerOwner::Dravo), 0);
    }
    const fs::path conf = scenario::dravo_conf();
    for (const char* left : {"", ".tmp", ".bak"}) fs::remove(conf.string() + left);
    if (conf_) std::ofstream(conf, std::ios::binary) << *conf_;
  }

  // `restore config` with `answers` on its standard input, killed at step
  // `crash` (none for 0); what it printed and the steps it logged.
  std::pair<Result, std::vector<std::string>> Restore(const std::string& answers, std::uint64_t crash = 0) const {
    const fs::path log = root_ / "restore-steps.log";
    fs::remove(log);
    std::vector<std::string> environment{"DRAVO_SIM_STEP_LOG=" + log.string()};
    if (crash > 0) environment.push_back("DRAVO_SIM_CRASH_STEP=" + std::to_string(crash));
    const Result result = host_test::run(
        DRAVOCTL_PROGRAM, {"restore", "config", "--daemon-port", std::to_string(Port())}, &answers, environment);
    std::vector<std::string> steps;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const std::size_t blank = line.find(' ');
      EXPECT_EQ(line.substr(0, blank), std::to_string(steps.size() + 1)) << log;
      steps.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return {result, steps};
  }

  // The index the listing gives the copy of the lowest (or highest) epoch.
  static std::string ListedIndex(const std::string& listing, bool lowest) {
    std::smatch line;
    std::string index;
    std::uint64_t best = 0;
    for (auto it = listing.cbegin();
         std::regex_search(it, listing.cend(), line, std::regex(R"((\d+): Device [^\n]*, Epoch (\d+),)"));
         it = line.suffix().first) {
      const std::uint64_t epoch = std::stoull(line[2]);
      if (index.empty() || (lowest ? epoch < best : epoch > best)) {
        index = line[1];
        best = epoch;
      }
    }
    EXPECT_FALSE(index.empty()) << listing;
    return index;
  }

  // dravo.conf as the point left it: the snapshot's, or none.
  void ExpectFileUntouched() const {
    const fs::path conf = scenario::dravo_conf();
    if (!conf_) {
      EXPECT_FALSE(fs::exists(conf)) << "a dravo.conf was written";
    } else {
      EXPECT_EQ(host_test::read_text(conf), *conf_) << "dravo.conf changed";
    }
  }

  // What a point left for the start to read: the drives as they were (a
  // restore only reads them), who holds each controller, and the files.
  std::string LeftAtRest() const {
    for (int drive = 0; drive < kDrives; ++drive) {
      const std::uint64_t at = scenario::full_area(root_, drive);
      EXPECT_TRUE(scenario::read_image(root_, drive, at, tails_[drive].size()) == tails_[drive])
          << "nvme" << drive << " was written";
    }
    std::string left;
    for (int drive = 0; drive < kDrives; ++drive)
      left += sim::Machine::get().owner(scenario::controller(drive)) == sim::ControllerOwner::Dravo ? "D" : "O";
    const fs::path conf = scenario::dravo_conf();
    for (const char* name : {"", ".tmp", ".bak"}) {
      const fs::path file = conf.string() + name;
      left += fs::exists(file) ? "\n" + std::string(name) + ":" + host_test::read_text(file) : "\n-";
    }
    return left;
  }

  // The point judged: started, unless an earlier point left the same.
  void ExpectStartServesOnce(const Served& expected) {
    if (!started_.insert(LeftAtRest()).second) return;
    ASSERT_NO_FATAL_FAILURE(ExpectStartServes(expected));
  }

  // Started: `expected` is what it serves, listed as it was, VD0's data as
  // written; stopped: dravo.conf and both slots of every member hold its
  // record at one epoch.
  void ExpectStartServes(const Served& expected) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ExpectDgStateWithin(0, "OPTIMAL", 120s);
    EXPECT_EQ(Lists(), expected.lists);
    EXPECT_TRUE(has(Hands({"vd-verify", "0", "0", "0", pattern_}), "bytes match"));
    StopServer();
    const std::optional<dvapi::DravoConfig> started = scenario::read_dravo_conf();
    ASSERT_TRUE(started);
    ExpectSameRecord(WithoutEpoch(expected.record), WithoutEpoch(*started));
    for (int drive = 0; drive < kDrives; ++drive) {
      SCOPED_TRACE("the copies of nvme" + std::to_string(drive));
      const scenario::DriveCopies copies = scenario::read_drive_copies(root_, drive);
      for (const scenario::CopySlot* slot : {&copies.first, &copies.second}) {
        ASSERT_TRUE(slot->whole);
        ExpectSameRecord(*started, slot->record);
      }
    }
  }

  // Each step of the uncut run (`answers`) killed, then the uncut run:
  // `finished` is what its file starts, `newest` what every cut point does.
  void Sweep(const std::string& answers, const Served& newest, const Served& finished) {
    ASSERT_NO_FATAL_FAILURE(PutSnapshotBack());
    const auto [uncut, steps] = Restore(answers);
    ASSERT_EQ(uncut.code, 0) << uncut.output;
    ASSERT_TRUE(has(uncut.output, "Restore config dravo.conf successfully.")) << uncut.output;
    ExpectWalksEveryStep(steps);
    const std::optional<dvapi::DravoConfig> written = scenario::read_dravo_conf();
    ASSERT_TRUE(written);
    {
      SCOPED_TRACE("the uncut restore");
      ExpectSameRecord(WithoutEpoch(finished.record), WithoutEpoch(*written));
      // Above every copy's when an older one was chosen, so that the start takes it.
      EXPECT_GE(written->config_epoch(), newest.record.config_epoch());
      ASSERT_NO_FATAL_FAILURE(ExpectStartServesOnce(finished));
    }

    for (std::uint64_t n = 1; n <= steps.size(); ++n) {
      // The knobs of one call that follow each other (a control request's
      // kind, then its code) are one point.
      if (n > 1 && steps[n - 2] == "DeviceIoControl") continue;
      const std::string where = "killed at step " + std::to_string(n) + " (" + steps[n - 1] + ")";
      SCOPED_TRACE(where);
      ASSERT_NO_FATAL_FAILURE(PutSnapshotBack());
      const auto [cut, cut_steps] = Restore(answers, n);
      EXPECT_EQ(cut.code, kKilled) << cut.output;
      EXPECT_EQ(cut_steps.size(), n) << "the crash came elsewhere";
      if (cut_steps.size() == n) {
        EXPECT_EQ(cut_steps.back(), steps[n - 1]) << "another step";
      }
      ExpectFileUntouched();
      ASSERT_NO_FATAL_FAILURE(ExpectStartServesOnce(newest));
    }
    std::cout << steps.size() << " steps killed; " << started_.size() << " states they left started\n";
  }

  // The uncut run takes the mutex first, moves each controller to the OS,
  // reads the disks, writes and flushes the file and renames it last.
  static void ExpectWalksEveryStep(const std::vector<std::string>& steps) {
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "CreateMutex");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "DiInstallDevice"), kDrives);
    // Each drive's locator, and the header and record of both its slots.
    EXPECT_GE(std::count(steps.begin(), steps.end(), "ReadFile"), 5 * kDrives);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "file:FlushFileBuffers"), steps.end());
    EXPECT_EQ(steps.back(), "MoveFileEx");
  }

  std::string pattern_;
  std::vector<std::string> tails_;
  std::optional<std::string> conf_;
  std::set<std::string> started_;  // what the points judged so far left
};

// killed_restore_of_the_newest_copy_over_an_older_file:
//  1. RAID1 of PD0-PD1; dravo.conf kept as the operator's backup; VD0 with
//     a pattern (the copies move past the backup); the backup put back.
//  2. `restore config`, the newest copy chosen and confirmed, killed at
//     each step: the start serves the copies' state, never the backup's.
//  3. Uncut, the newest copy is what starts.
TEST_F(RestoreSweep, killed_restore_of_the_newest_copy_over_an_older_file) {
  ASSERT_NO_FATAL_FAILURE(BuildGroup());
  StopServer();
  const std::string backup = host_test::read_text(scenario::dravo_conf());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  AddVdWithPattern("50M");
  const Served newest = Settle();
  std::ofstream(scenario::dravo_conf(), std::ios::binary | std::ios::trunc) << backup;
  TakeSnapshot();

  // The input ending at the first question, as a killed terminal leaves it.
  const auto [listed, steps] = Restore("");
  {
    SCOPED_TRACE("input ended");
    EXPECT_TRUE(has(listed.output, "Invalid selection")) << listed.output;
    ExpectFileUntouched();
    ASSERT_NO_FATAL_FAILURE(ExpectStartServesOnce(newest));
  }
  Sweep(ListedIndex(listed.output, false) + "\ny\n", newest, newest);
}

// killed_restore_of_a_chosen_older_copy:
//  1. RAID1 of PD0-PD1, VD0 with a pattern; PD1's copy kept aside; VD1
//     made; PD1's older copy put back (dravo.conf and PD0 hold VD1).
//  2. `restore config`, PD1's older copy chosen, then cancelled (each way
//     the operator can) or confirmed and killed at each step: the start
//     serves the newest state.
//  3. Uncut, the chosen copy is what starts.
TEST_F(RestoreSweep, killed_restore_of_a_chosen_older_copy) {
  ASSERT_NO_FATAL_FAILURE(BuildGroup());
  AddVdWithPattern("50M");
  const Served chosen = Settle();
  const std::uint64_t slots_at = scenario::full_area(root_, 1);
  const std::string older = scenario::read_image(root_, 1, slots_at, scenario::kBothSlotsBytes);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "vd", "0"});
  const Served newest = Settle();
  scenario::write_image(root_, 1, slots_at, older);
  TakeSnapshot();

  const auto [listed, steps] = Restore("");
  const std::string index = ListedIndex(listed.output, true);
  for (const auto& [answers, said] : std::vector<std::pair<std::string, std::string>>{
           {"", "Invalid selection"},  // the input ends at the first question
           {"7\n", "Invalid selection: 7"},
           {index + "\nN\n", "operation canceled"},
           {index + "\n", "operation canceled"},  // the input ends at the confirmation
           {index + "\nmaybe\n", "Unknown answer: maybe"}}) {
    const std::string where = "cancelled with " + testing::PrintToString(answers);
    SCOPED_TRACE(where);
    ASSERT_NO_FATAL_FAILURE(PutSnapshotBack());
    const Result cancelled = Restore(answers).first;
    EXPECT_TRUE(has(cancelled.output, said)) << cancelled.output;
    ExpectFileUntouched();
    ASSERT_NO_FATAL_FAILURE(ExpectStartServesOnce(newest));
  }
  Sweep(index + "\ny\n", newest, chosen);
}

}  // namespace
