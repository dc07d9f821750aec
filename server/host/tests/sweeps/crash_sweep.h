// Every crash point of one operation that writes configuration copies, on the
// real dravo_server, cut on one drive at a time.
//
// An uncut run counts the internal I/O the change sends each drive
// (`dravo-sim uses`) and records the state in flight; the change is undone. A
// drive written in several phases (a new drive: wiped before the save, its
// first copy at the commit) has its first phase counted by a run whose save
// fails; its phases after the save are commits of one size each (a group's,
// then the kernels' relaunch's).
// Then for every point n of the cut drive, `dravo-sim crash
// IOCTL_PCI_INTERNAL_IO n <drive>` kills the server where its n-th I/O on that
// drive would run. The drives the operation writes side by side with it in
// that phase are pinned first, so that a point is one cut state on every run:
// held at the phase's start (whole-old, `dravo-sim hold ... <nth>` past their
// earlier phases), or run to the phase's end while the cut drive is held at
// its point (whole-new). Earlier phases are whole-new, later ones whole-old,
// by the operation's own order. Point 0 blocks dravo.conf instead
// (the save failure answered), the point past the last lets the change through
// (answered OK). After each point, both ways back: dravo.conf deleted and
// `restore config --auto` run, the restored file started; then the file the
// crash left started. Each record the restore writes and each start keeps
// equals the state before or the one in flight, field by field apart from the
// epoch; after each start every PD is in its group and ONLINE (a free one
// UNCONFIGURED_GOOD, or a spare of its pool), the group OPTIMAL once its
// resync ends, and every VD that was there before holds what was written to it.
//
// Each entry runs once more as a power cut: the server armed (`dravo-sim
// power-cut arm`) before each point, so that its death is the moment the whole
// machine loses power and every write no completed flush covered is kept or
// lost (`dravo-sim power-cut`) before the drives are read. Where the server
// answered (the save failure, the change past the last point) every such write
// is lost: what it answered must not depend on one. At the points between, a
// seed whose coin keeps and loses the cut drive's unflushed writes in turn, so
// that of two writes in a row with no flush between them one survives and one
// goes. The verdicts are the crash's.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <numeric>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/machine/power_cut_journal.h"
#include "server/host/tests/scenarios/config_service.h"
#include "server/store/tests/config_states.h"

namespace sweep {

using host_test::Result;
using scenario::controller;
using scenario::has;
using scenario::nqn;
using namespace std::chrono_literals;

// What a phase writes on each of its drives, and so how many internal I/O:
// the layout fixes each count, so a write or flush lost or added fails the
// count before any point is cut.
enum class Step {
  Wipe,           // a drive's copies (record and second header at each place) and its locator zeroed, flushed
  PartitionWipe,  // a new member's primary and backup partition tables, unflushed
  Commit,         // each slot's record, header and flush, a restricted drive's locator first
  Flush,          // a running group's members as its kernels exit for the relaunch
};

// The internal I/O of a step on a drive, restricted (its copies behind a
// restricted size, located from the end of its capacity) or not.
inline std::uint64_t step_io(Step step, bool restricted) {
  constexpr std::uint64_t kSlots = 2, kLocator = 1, kFlush = 1;
  switch (step) {
    case Step::Wipe:
      return 2 * (restricted ? 2 : 1) + kLocator + kFlush;
    case Step::PartitionWipe:
      return 2;
    case Step::Commit:
      return kSlots * (2 + kFlush) + (restricted ? kLocator : 0);
    case Step::Flush:
      return kFlush;
  }
  return 0;
}

// How a point's server goes: it alone is killed, or the whole machine loses power.
enum class Kill { Crash, PowerCut };

// Which points of an operation are cut.
enum class Walk {
  ToAnswer,    // each I/O up to the answer and the one past it, the drives beside the cut one pinned
  RebuildEnd,  // each I/O of the rebuild's end after the answer, nothing held: the rebuild runs into the cut
  Swap,        // each I/O a member's pull sets off, a spare's swap to its rebuild's end, nothing held
  MidRebuild,  // power cuts at positions spread over the rebuild, a block written and flushed above each first
};

// One operation: how the state before is built, the change in flight, how it
// is undone, and the order in which it writes its drives.
struct Operation {
  const char* name;
  int drives;                              // NVMe drives of the machine
  std::vector<std::vector<std::string>> build;  // dravoctl commands, after the group if any
  std::vector<std::string> change;
  std::vector<std::vector<std::string>> undo;
  // Drives written side by side, phase after phase; a drive of several phases
  // is written before the save, then in one commit after another.
  std::vector<std::vector<int>> phases;
  std::vector<Step> steps;                 // what each phase writes
  int group_members = 0;                   // DG0 of nvme0.. with VD0 first, when > 0
  const char* group_mode = "RAID5";
  const char* vd0_size = "";               // VD0 takes the whole group unless given
  std::vector<std::string> member_size = {};  // the members' `create pd` words, such as {"--size", "100MiB"}
  const char* drive_size = "128MiB";       // 64 MiB of data: short resyncs
  // The member pulled once the rest is built, leaving DG0 DEGRADED: the change
  // replaces it and starts a rebuild that keeps committing after the answer.
  // No command undoes that, so the undo puts the machine back as it was at
  // rest in the state before.
  int pulled = -1;
  // Stopped uncleanly with a member down or rebuilding, a RAID5 group cannot
  // vouch for its parity: each start after a kill finds it FAILED, and the
  // operator's `marker forced_online` brings it back.
  bool forced_online = false;
  // The ctest entries each cut drive's points are split into, so that they run side by side.
  int parts = 1;
  // The drives cut, every one written when empty.
  std::vector<int> cut = {};
  Walk walk = Walk::ToAnswer;
  // A dedicated spare of DG0 in the state before (made by `build`): the
  // change is the pull of member `pulled`, and the spare takes its place.
  int spare = -1;
  std::vector<Kill> kills = {Kill::Crash, Kill::PowerCut};
};

// One ctest entry: an operation cut on one of its drives, killed one way.
struct Entry {
  const Operation* op;
  int drive;
  Kill kill;
  int part = 0;  // of the operation's parts
};

// Every drive each operation writes, each once as a crash and once as a power cut.
inline std::vector<Entry> every_entry(std::span<const Operation> operations) {
  std::vector<Entry> entries;
  for (const Operation& op : operations) {
    std::set<int> drives(op.cut.begin(), op.cut.end());
    if (drives.empty())
      for (const auto& phase : op.phases) drives.insert(phase.begin(), phase.end());
    for (const int drive : drives)
      for (const Kill kill : op.kills)
        for (int part = 0; part < op.parts; ++part) entries.push_back({&op, drive, kill, part});
  }
  return entries;
}

inline std::string entry_name(const Entry& entry) {
  return std::string(entry.op->name) + "_nvme" + std::to_string(entry.drive) +
         (entry.kill == Kill::PowerCut ? "_power_cut" : "") +
         (entry.op->parts > 1 ? "_part" + std::to_string(entry.part + 1) : "");
}

inline void PrintTo(const Entry& entry, std::ostream* out) {
  *out << entry.op->name << " cut on nvme" << entry.drive << (entry.kill == Kill::PowerCut ? " by a power cut" : "");
  if (entry.op->parts > 1) *out << ", part " << entry.part + 1 << " of " << entry.op->parts;
}

// The drives the cut drive's writes are pinned against.
enum class Others { Old, New, None };

class CrashSweep : public scenario::ConfigAtRest {
 protected:
  void Sweep(const Entry& entry) {
    const Operation& op = *entry.op;
    op_ = &op;
    cut_ = entry.drive;
    kill_ = entry.kill;
    UseNvmeDrives(op.drives, op.drive_size);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    if (op.group_members > 0) {
      ASSERT_NO_FATAL_FAILURE(BuildGroup());
    }
    for (const auto& command : op.build) Ctl(command);
    ASSERT_NO_FATAL_FAILURE(AwaitGroupsSettled());
    if (const std::optional<dvapi::DravoConfig> built = scenario::read_dravo_conf()) WritePatterns(Vds(*built));
    if (op.pulled >= 0 && op.spare < 0) {
      Hands({"unplug", controller(op.pulled)});
      ExpectDgStateWithin(0, "DEGRADED", 60s);
    }
    // The state before as every start leaves it (a start adds the groups'
    // check-error entries, for one).
    StopServer();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    if (op.pulled >= 0) {
      ASSERT_NO_FATAL_FAILURE(AwaitGroupsSettled());
      StopServer();
      TakeSnapshot();
      ASSERT_NO_FATAL_FAILURE(StartServer());
      before_listing_ = Listing();
    }
    ASSERT_NO_FATAL_FAILURE(UncutRun());
    if (op.walk == Walk::Swap) {
      CountSwap();
    } else {
      ASSERT_NO_FATAL_FAILURE(CountPhases());
    }
    const std::uint64_t last = counts_.at(cut_);
    ASSERT_TRUE(last > 0 || op.walk == Walk::Swap) << op.name << " writes nothing to nvme" << cut_;
    std::vector<std::pair<std::uint64_t, Others>> points;
    if (op.walk == Walk::RebuildEnd || op.walk == Walk::Swap) {
      ASSERT_GT(EndCount(), 0u) << op.name << ": nothing after the answer on nvme" << cut_;
      for (std::uint64_t n = last + 1; n <= last + EndCount(); ++n) points.push_back({n, Others::None});
    } else if (op.walk == Walk::MidRebuild) {
      for (std::uint64_t n = 1; n <= kRebuildPositions; ++n) points.push_back({n, Others::None});
    } else {
      for (std::uint64_t n = cut_ == op.phases.front().front() ? 0 : 1; n <= last + 1; ++n)
        for (const Others others : Variants(n)) points.push_back({n, others});
    }
    // The entry's share of them, the same on every run.
    const std::size_t begin = points.size() * entry.part / op.parts, end = points.size() * (entry.part + 1) / op.parts;
    for (std::size_t i = begin; i < end; ++i) {
      const auto [n, others] = points[i];
      where_ = std::string(op.name) + ", nvme" + std::to_string(cut_) +
               (op.walk == Walk::MidRebuild ? " cut at " + std::to_string(RebuildPercent(n)) + "% of the rebuild"
                                            : " cut at I/O " + std::to_string(n)) +
               (n > last && n <= last + EndCount() ? " (after the answer)" : "") +
               (others == Others::Old ? ", the others whole-old" : others == Others::New ? ", the others whole-new" : "") +
               (kill_ == Kill::PowerCut ? ", a power cut" : "");
      ASSERT_NO_FATAL_FAILURE(Point(n, others));
      if (HasFailure()) return;
    }
    std::cout << op.name << ", nvme" << cut_ << ": " << last << " I/O (per phase " << testing::PrintToString(phase_counts_.at(cut_))
              << "), points " << begin + 1 << " to " << end << " of " << points.size() << " walked\n";
    StopServer();
  }

 private:
  // DG0 over the first members with VD0, its init ended.
  void BuildGroup() {
    std::vector<std::string> create{"create", "pd", "-q"};
    create.insert(create.end(), op_->member_size.begin(), op_->member_size.end());
    for (int i = 0; i < op_->group_members; ++i) create.push_back(nqn(i));
    Ctl(create);
    Ctl({"create", "dg", "-q", op_->group_mode, "0-" + std::to_string(op_->group_members - 1)});
    std::vector<std::string> vd0{"create", "vd", "0"};
    if (*op_->vd0_size) vd0.push_back(op_->vd0_size);
    Ctl(vd0);
  }

  using VdKey = std::pair<int, int>;  // DG and VD id

  static std::set<VdKey> Vds(const dvapi::DravoConfig& record) {
    std::set<VdKey> vds;
    for (const auto& [dg, group] : record.dg_map())
      for (const auto& [vd, drive] : group.virtual_drives_map()) vds.insert({dg, vd});
    return vds;
  }

  // A pattern of its own on each VD, flushed: the data every start must keep.
  void WritePatterns(const std::set<VdKey>& vds) {
    for (const auto& [dg, vd] : vds) {
      const std::string name = "dg" + std::to_string(dg) + "vd" + std::to_string(vd);
      const std::string& pattern = patterns_[{dg, vd}] =
          Pattern(name + ".bin", 1 << 20, static_cast<unsigned>(57 + 8 * dg + vd));
      Hands({"vd-write", std::to_string(dg), std::to_string(vd), "0", pattern});
      Hands({"vd-flush", std::to_string(dg), std::to_string(vd)});
    }
  }

  // The change: the operator's command, or the pull of a member a spare takes over.
  Result RunChange() const {
    return op_->spare >= 0 ? Sim({"unplug", controller(op_->pulled)}) : Dravoctl(op_->change);
  }

  // Counts each drive's I/O of the change, records the states before and in
  // flight, and undoes the change.
  void UncutRun() {
    AwaitGroupsSettled();
    const std::optional<dvapi::DravoConfig> before = scenario::read_dravo_conf();
    ASSERT_TRUE(before);
    before_ = *before;
    const std::map<int, std::uint64_t> base = Uses();
    const std::size_t launches = Launches();
    const Result answered = RunChange();
    ASSERT_EQ(answered.code, 0) << op_->name << ": " << answered.output;
    if (op_->spare < 0) {
      ASSERT_NO_FATAL_FAILURE(ReadStateInFlight());
    }
    // The rebuild a replacement starts ends, at a moment of its own, with
    // the change's steps from the save on once more: a commit, then the
    // kernels' exit with its flush and the relaunch's commit. The count
    // waits for that relaunch, the second since the change, and CountPhases
    // takes those steps out. A spare's swap relaunches them at the pull, at
    // the swap and at its rebuild's end; the state in flight is the one that
    // leaves.
    const std::size_t relaunches = op_->spare >= 0 ? 3 : op_->pulled >= 0 ? 2 : 0;
    ASSERT_TRUE(scenario::eventually([&] { return Launches() >= launches + relaunches; }, 300s))
        << op_->name << ": the rebuild's end never relaunched the kernels\n" << host_test::server_log();
    if (op_->spare >= 0) {
      ASSERT_NO_FATAL_FAILURE(ReadStateInFlight());
    }
    const std::map<int, std::uint64_t> done = Uses();
    for (const auto& [drive, uses] : done) counts_[drive] = uses - base.at(drive);
    ASSERT_NE(State(after_), kBefore) << op_->name << " changed nothing";
    Undo();
    ExpectState(kBefore, "the undo");
  }

  void ReadStateInFlight() {
    const std::optional<dvapi::DravoConfig> after = scenario::read_dravo_conf();
    ASSERT_TRUE(after);
    after_ = *after;
  }

  // The phases each drive is written in, in order.
  std::vector<std::size_t> PhasesOf(int drive) const {
    std::vector<std::size_t> phases;
    for (std::size_t p = 0; p < op_->phases.size(); ++p)
      if (std::count(op_->phases[p].begin(), op_->phases[p].end(), drive)) phases.push_back(p);
    return phases;
  }

  // Each drive's I/O per phase: all of it in its one phase; for a drive of
  // two, the first what it takes with the save failing (the restart after
  // that run finds the state before).
  void CountPhases() {
    std::map<int, std::uint64_t> unsaved;
    bool split = false;
    for (int drive = 0; drive < op_->drives; ++drive) split = split || PhasesOf(drive).size() > 1;
    if (split) {
      const std::map<int, std::uint64_t> base = Uses();
      scenario::block_dravo_conf();
      const Result answered = RunChange();
      EXPECT_TRUE(has(answered.output, "Failed to save configuration")) << op_->name << ":\n" << answered.output;
      for (const auto& [drive, uses] : Uses()) unsaved[drive] = uses - base.at(drive);
      server_.reset();
      std::filesystem::remove(scenario::dravo_conf_blocker());
      ASSERT_NO_FATAL_FAILURE(StartServer());
      AwaitGroupsSettled();
      if (op_->forced_online) ForceOnline(std::string(op_->name) + ", the restart after the failed save");
      ExpectState(kBefore, "the restart after the failed save");
      if (op_->pulled >= 0) {
        ASSERT_NO_FATAL_FAILURE(Undo());
      }
    }
    for (int drive = 0; drive < op_->drives; ++drive) {
      const std::vector<std::size_t> phases = PhasesOf(drive);
      std::vector<std::uint64_t>& counts = phase_counts_[drive];
      counts.assign(op_->phases.size(), 0);
      const std::string what = std::string(op_->name) + ": nvme" + std::to_string(drive);
      // A flush phase is one I/O, taken with the save failing too; what else
      // the drive takes before the save is its first phase; the rest are
      // commits one after another (a group's, then the relaunch's), each of one size.
      std::uint64_t rest = counts_.at(drive), before_save = unsaved[drive], flushes = 0;
      std::vector<std::size_t> commits;
      for (const std::size_t p : phases) {
        if (op_->steps.at(p) == Step::Flush) {
          counts[p] = flushes = 1;
          EXPECT_GT(before_save, 0u) << what << ": no flush with the save failing";
          before_save -= std::min<std::uint64_t>(before_save, 1);
        }
      }
      for (const std::size_t p : phases) {
        if (op_->steps.at(p) == Step::Flush) continue;
        if (p == phases.front() && phases.size() > 1 && before_save > 0)
          counts[p] = before_save;
        else
          commits.push_back(p);
      }
      for (const std::size_t p : phases) rest -= std::min(rest, counts[p]);
      // A replacement's count holds its rebuild's end too: its commits and its
      // flush again, and before them the flush of the rebuilt drive's data
      // (the drive written before the save), which the record vouches for.
      const std::uint64_t repeats = op_->pulled >= 0 && !commits.empty() ? 2 : 1;
      const std::uint64_t data_flush =
          repeats > 1 && std::count(op_->phases.front().begin(), op_->phases.front().end(), drive) ? 1 : 0;
      if (repeats > 1) rest -= std::min(rest, flushes + data_flush);
      if (!commits.empty()) {
        const std::uint64_t all = commits.size() * repeats;
        EXPECT_EQ(rest % all, 0u) << what << ": " << rest << " I/O in " << all << " commits";
        for (const std::size_t p : commits) counts[p] = rest / all;
        if (repeats > 1) {
          end_counts_[drive] = flushes + data_flush + rest / repeats;
          counts_[drive] -= end_counts_[drive];
        }
      }
      for (const std::size_t p : phases)
        EXPECT_EQ(counts[p], step_io(op_->steps.at(p), Restricted(drive))) << what << ", phase " << p;
      EXPECT_EQ(counts_.at(drive), Through(drive, op_->phases.size() - 1)) << what << ": I/O in no phase";
    }
  }

  // A swap's I/O on each drive: the step of every phase that writes it, all
  // of it after the pull, which is answered at once.
  void CountSwap() {
    for (int drive = 0; drive < op_->drives; ++drive) {
      std::vector<std::uint64_t>& counts = phase_counts_[drive];
      counts.assign(op_->phases.size(), 0);
      for (const std::size_t p : PhasesOf(drive)) counts[p] = step_io(op_->steps.at(p), Restricted(drive));
      EXPECT_EQ(counts_.at(drive), Through(drive, op_->phases.size() - 1)) << op_->name << ": nvme" << drive;
      end_counts_[drive] = std::exchange(counts_[drive], 0);
    }
  }

  // Copies behind a restricted size in the state in flight, or before it for a drive the change lets go.
  bool Restricted(int drive) const {
    const dvapi::PhysicalDriveConfig* pd = Names(after_, drive);
    if (!pd) pd = Names(before_, drive);
    return pd && Area(drive, *pd) < scenario::full_area(root_, drive);
  }

  // A drive's I/O in the phases before `phase` and in it.
  std::uint64_t Through(int drive, std::size_t phase) const {
    const std::vector<std::uint64_t>& counts = phase_counts_.at(drive);
    return std::accumulate(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(phase) + 1, std::uint64_t{0});
  }
  std::uint64_t Before(int drive, std::size_t phase) const { return phase == 0 ? 0 : Through(drive, phase - 1); }

  // The phase of the cut drive's n-th I/O.
  std::size_t PhaseOf(std::uint64_t n) const {
    std::size_t p = 0;
    while (p + 1 < op_->phases.size() && n > Through(cut_, p)) ++p;
    return p;
  }

  // Whole-old and whole-new for a drive written beside others, one cut otherwise.
  std::vector<Others> Variants(std::uint64_t n) const {
    if (n == 0 || n > counts_.at(cut_) || Beside(PhaseOf(n)).empty()) return {Others::None};
    return {Others::Old, Others::New};
  }

  // The drives written side by side with the cut one in that phase.
  std::vector<int> Beside(std::size_t phase) const {
    std::vector<int> others;
    for (const int drive : op_->phases[phase])
      if (drive != cut_) others.push_back(drive);
    return others;
  }

  // Every other drive written in that phase or before it.
  std::vector<int> WrittenBy(std::size_t phase) const {
    std::set<int> drives;
    for (std::size_t p = 0; p <= phase; ++p)
      for (const int drive : op_->phases[p])
        if (drive != cut_) drives.insert(drive);
    return {drives.begin(), drives.end()};
  }

  void Hold(int drive, std::uint64_t nth) const {
    Hands({"hold", "IOCTL_PCI_INTERNAL_IO", controller(drive), std::to_string(nth)});
  }

  // The cut drive's I/O in the rebuild's end, when its points are walked.
  std::uint64_t EndCount() const {
    return op_->walk == Walk::RebuildEnd || op_->walk == Walk::Swap ? end_counts_.at(cut_) : 0;
  }

  void Point(std::uint64_t n, Others others) {
    if (op_->walk == Walk::MidRebuild) return MidRebuildPoint(n);
    ASSERT_NO_FATAL_FAILURE(AwaitGroupsSettled());
    const std::map<int, std::uint64_t> base = Uses();
    const std::string io = "IOCTL_PCI_INTERNAL_IO";
    const std::uint64_t last = counts_.at(cut_);
    const bool in_end = n > last && n <= last + EndCount();
    if (kill_ == Kill::PowerCut) Hands({"power-cut", "arm", PowerCutSeed(n)});
    if (n == 0) {
      scenario::block_dravo_conf();
      const Result answered = RunChange();
      EXPECT_TRUE(has(answered.output, "Failed to save configuration")) << where_ << ":\n" << answered.output;
    } else if (in_end) {
      // Answered, then the rebuild runs on into the cut.
      Hands({"crash", io, std::to_string(n), controller(cut_)});
      const Result answered = RunChange();
      EXPECT_EQ(answered.code, 0) << where_ << ": not answered\n" << answered.output;
      EXPECT_TRUE(server_->service.WaitEnded(300s)) << where_ << ": the rebuild's end never reached the cut";
    } else if (n > last) {
      // The commits of the rebuild a replacement starts wait: the server is
      // killed as the answer left it.
      if (op_->pulled >= 0)
        for (const auto& [drive, count] : counts_)
          if (drive != op_->pulled) Hold(drive, count + 1);
      Hands({"crash", io, std::to_string(n), controller(cut_)});
      const Result answered = RunChange();
      EXPECT_EQ(answered.code, 0) << where_ << ": not answered past the last I/O\n" << answered.output;
      EXPECT_FALSE(server_->service.Ended()) << where_;
    } else {
      // The others of the cut's phase held at its start, or the cut drive at
      // its point while they run to the phase's end.
      const std::size_t phase = PhaseOf(n);
      if (others == Others::Old)
        for (const int drive : Beside(phase)) Hold(drive, Before(drive, phase) + 1);
      if (others == Others::New) Hold(cut_, n);
      Hands({"crash", io, std::to_string(n), controller(cut_)});
      auto answered = std::async(std::launch::async, [&] { return RunChange(); });
      if (others == Others::New) {
        const bool written = scenario::eventually(
            [&] {
              const std::map<int, std::uint64_t> now = Uses();
              for (const int drive : WrittenBy(phase))
                if (now.at(drive) - base.at(drive) < Through(drive, phase)) return false;
              return true;
            },
            60s);
        EXPECT_TRUE(written) << where_ << ": the drives beside it never finished";
        // The held I/O is the crash's: the server may die before it answers.
        const Result released = Sim({"release", io, controller(cut_)});
        EXPECT_TRUE(released.code == 0 || has(released.output, "closed the connection")) << where_ << released.output;
      }
      const Result reply = answered.get();
      EXPECT_NE(reply.code, 0) << where_ << ": answered although cut\n" << reply.output;
      EXPECT_TRUE(server_->service.WaitEnded(30s)) << where_ << ": the server lives on";
    }
    server_.reset();  // gone already, or killed after the change
    if (kill_ == Kill::PowerCut) {
      ASSERT_NO_FATAL_FAILURE(CutPower(n));
    }
    if (n == 0) std::filesystem::remove(scenario::dravo_conf_blocker());
    if (op_->walk == Walk::Swap) return StartAndRebuild();
    ASSERT_NO_FATAL_FAILURE(BothWaysBack(n > last && !in_end, n > last));
  }

  static constexpr std::uint64_t kRebuildPositions = 3;
  // The rebuild's progress at position n of kRebuildPositions, spread evenly
  // below 80 %: the listed progress moves in steps, and the last may end it.
  static int RebuildPercent(std::uint64_t n) { return static_cast<int>(100 * n / (kRebuildPositions + 2)); }

  // The replaced PD's listed rebuild progress, 100 once it is no longer rebuilding.
  double RebuildProgress() const {
    const std::string state = scenario::field(Ctl({"describe", "pd", std::to_string(op_->pulled)}), "State:");
    const std::size_t open = state.find('(');
    return state.rfind("REBUILD", 0) == 0 && open != std::string::npos ? std::atof(state.c_str() + open + 1) : 100.0;
  }

  // The replacement answered, the server armed; VD0's last MiB written and
  // flushed as the rebuild begins, above every cut; once the rebuild passed
  // position n, the power cut.
  void MidRebuildPoint(std::uint64_t n) {
    ASSERT_NO_FATAL_FAILURE(AwaitGroupsSettled());
    Hands({"power-cut", "arm", PowerCutSeed(n)});
    const Result answered = RunChange();
    ASSERT_EQ(answered.code, 0) << where_ << ": " << answered.output;
    const std::uint64_t blocks = after_.dg_map().at(0).virtual_drives_map().at(0).block_num();
    const std::uint64_t above = (blocks - kBlockBlocks) / kBlockBlocks * kBlockBlocks;
    const std::string block = Pattern("above.bin", kBlockBlocks * 4096, 77);
    Hands({"vd-write", "0", "0", std::to_string(above), block});
    Hands({"vd-flush", "0", "0"});
    written_.push_back({above, block});
    double progress = 0;
    ASSERT_TRUE(scenario::eventually([&] { return (progress = RebuildProgress()) >= RebuildPercent(n); }, 120s))
        << where_ << ": the rebuild stays at " << progress << "%";
    EXPECT_LT(progress, 100.0) << where_ << ": the rebuild ended before the cut";
    server_.reset();
    ASSERT_NO_FATAL_FAILURE(CutPower(n));
    ASSERT_NO_FATAL_FAILURE(StartAndRebuild());
  }
  static constexpr std::uint64_t kBlockBlocks = 256;  // 1 MiB

  // Cut where the record may hold a step between the two states (a spare's
  // swap under way, a rebuild's progress): the file the cut left started, a
  // group that came back FAILED forced online, the rebuild run to its end,
  // and each VD's data read.
  void StartAndRebuild() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    AwaitGroupsSettled();
    if (op_->forced_online) ForceOnline(where_);
    ExpectDataAfterRebuild("the file the cut left started");
    Undo();
  }

  // Lose-all where the server answers; elsewhere the first seed whose coin
  // keeps the cut drive's unflushed writes and loses them in turn (the n-th
  // point starting with the other), over as many as it has I/O, up to 12.
  std::string PowerCutSeed(std::uint64_t n) const {
    if (n == 0 || n > counts_.at(cut_) + EndCount()) return "lose-all";
    sim::JournaledWrite write;
    write.path = scenario::drive_image(".", cut_).lexically_normal().string();
    const std::uint64_t writes = std::min<std::uint64_t>(counts_.at(cut_) + EndCount(), 12);
    for (std::uint64_t seed = 0;; ++seed) {
      bool alternates = true;
      for (write.index = 0; alternates && write.index < writes; ++write.index)
        alternates = sim::power_cut_keeps(seed, write) == ((write.index + n) % 2 == 0);
      if (alternates) return std::to_string(seed);
    }
  }

  // The power back: the armed server died without a normal exit, so its
  // journal stands, and every write no flush covered is decided now.
  void CutPower(std::uint64_t n) const {
    EXPECT_TRUE(std::filesystem::exists(sim::power_cut_journal_path(root_))) << where_ << ": the server was not armed";
    const std::string cut = Hands({"power-cut"});
    if (PowerCutSeed(n) == "lose-all") {
      EXPECT_EQ(cut.rfind("0 unflushed writes kept", 0), 0u) << where_ << ": " << cut;
    }
  }

  // The drives as the cut left them: each PD of both states holds a whole
  // copy of one of them, and any whole copy on a PD of either state (a new
  // one's first copy, a deleted one's last) is one of them; after the whole
  // change dravo.conf and both slots of each PD hold the state in flight and a
  // deleted drive none; once answered, no copy holds the state before.
  void ExpectCopiesAtRest(bool whole, bool answered) const {
    if (answered) {
      const std::optional<dvapi::DravoConfig> file = scenario::read_dravo_conf();
      EXPECT_TRUE(file) << where_ << ": dravo.conf at rest does not parse";
      if (file) {
        EXPECT_EQ(State(*file), kInFlight) << where_ << ": dravo.conf at rest" << Difference(*file);
      }
    }
    for (int drive = 0; drive < op_->drives; ++drive) {
      const std::string at = where_ + ", at rest on nvme" + std::to_string(drive);
      const dvapi::PhysicalDriveConfig* before = Names(before_, drive);
      const dvapi::PhysicalDriveConfig* after = Names(after_, drive);
      // The pulled drive keeps what it held when it went.
      if ((!before && !after) || drive == op_->pulled) continue;
      const scenario::DriveCopies copies = CopiesOf(drive, after ? *after : *before);
      if (whole && after) {
        for (const scenario::CopySlot* slot : {&copies.first, &copies.second}) {
          EXPECT_TRUE(slot->whole) << at << ": a slot is not whole";
          if (slot->whole) {
            EXPECT_EQ(State(slot->record), kInFlight) << at << Difference(slot->record);
          }
        }
        continue;
      }
      if (whole) {
        EXPECT_FALSE(copies.any_whole()) << at << ": the deleted drive keeps a copy";
        continue;
      }
      if (before && after) {
        EXPECT_TRUE(copies.any_whole()) << at << ": no whole copy";
      }
      for (const scenario::CopySlot* slot : {&copies.first, &copies.second}) {
        if (slot->whole) {
          if (answered) {
            EXPECT_EQ(State(slot->record), kInFlight) << at << Difference(slot->record);
          } else {
            EXPECT_NE(State(slot->record), kNeither) << at << Difference(slot->record);
          }
        }
      }
    }
  }

  static const dvapi::PhysicalDriveConfig* Names(const dvapi::DravoConfig& record, int drive) {
    for (const auto& [id, pd] : record.pd_map_v3())
      if (pd.guid() == nqn(drive)) return &pd;
    return nullptr;
  }

  // The copies where the drive's record puts them: behind its restricted
  // size, if smaller than its capacity, or behind the capacity.
  scenario::DriveCopies CopiesOf(int drive, const dvapi::PhysicalDriveConfig& pd) const {
    return scenario::read_drive_copies_at(root_, drive, Area(drive, pd));
  }
  std::uint64_t Area(int drive, const dvapi::PhysicalDriveConfig& pd) const {
    const std::uint64_t full = scenario::full_area(root_, drive);
    const std::uint64_t restricted = (pd.restricted_nr_sects() & ~7ull) * 512;
    return restricted != 0 ? std::min(restricted, full) : full;
  }

  // `whole`: the change and what it went on to write after the answer;
  // `answered`: the change at least.
  void BothWaysBack(bool whole, bool answered) {
    ExpectCopiesAtRest(whole, answered);
    const std::string crash_left = host_test::read_text(scenario::dravo_conf());
    const std::vector<Bytes> at_rest = CopyPlaces();
    const std::optional<dvapi::DravoConfig> restored = Restore(answered);
    // Nothing found: the system with no PD starts anew, as it was before.
    const int restored_state = restored ? State(*restored) : kBefore;
    if (restored) {
      EXPECT_NE(restored_state, kNeither) << where_ << ": restored " << Difference(*restored);
    }
    if (answered) {
      EXPECT_EQ(restored_state, kInFlight) << where_ << ": the answered change restored";
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    if (!restored) {
      // The record a start without a file saves, as every later start leaves it (the state before was taken so).
      StopServer();
      ASSERT_NO_FATAL_FAILURE(StartServer());
    }
    ExpectStarted(restored_state, "the restored file started");
    server_.reset();

    // That start saved over the copies: the crash's file meets them as the crash left them.
    PutBack(at_rest);
    std::ofstream(scenario::dravo_conf(), std::ios::binary | std::ios::trunc) << crash_left;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const int started = ExpectStarted(-1, "the file the crash left started");
    if (answered) {
      EXPECT_EQ(started, kInFlight) << where_ << ": the answered change started";
    }
    if (answered && !whole) ExpectDataAfterRebuild("the file the crash left started");
    // After a replacement even the state before was started uncleanly.
    if (started == kInFlight || op_->pulled >= 0) Undo();
  }

  // With dravo.conf deleted, `restore config --auto`: the record it wrote,
  // or none when it finds no copy. Only a system that had no PD before the
  // change, unanswered, may leave none to find (a restricted drive's copy is
  // found through its locator alone there).
  std::optional<dvapi::DravoConfig> Restore(bool whole) const {
    std::filesystem::remove(scenario::dravo_conf());
    const Result restored = Dravoctl({"restore", "config", "--auto"});
    EXPECT_EQ(restored.code, 0) << where_ << ": " << restored.output;
    if (has(restored.output, "No dravo.conf found")) {
      EXPECT_TRUE(before_.pd_map_v3().empty() && !whole) << where_ << ": the restore finds no copy";
      EXPECT_FALSE(std::filesystem::exists(scenario::dravo_conf())) << where_;
      return std::nullopt;
    }
    EXPECT_TRUE(has(restored.output, "Restore config dravo.conf successfully.")) << where_ << restored.output;
    const std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
    EXPECT_TRUE(record) << where_ << ": the restored file does not parse";
    return record;
  }

  // Bytes of a drive's image at a place.
  struct Bytes {
    int drive;
    std::uint64_t at;
    std::string bytes;
  };

  // Every place a copy or a locator may lie on each drive: both slots behind
  // the capacity and behind a restricted size either state gives it, and the
  // device's last 4 KiB.
  std::vector<Bytes> CopyPlaces() const {
    std::vector<Bytes> places;
    for (int drive = 0; drive < op_->drives; ++drive) {
      const std::uint64_t full = scenario::full_area(root_, drive);
      std::set<std::uint64_t> areas{full};
      for (const dvapi::DravoConfig* state : {&before_, &after_})
        if (const dvapi::PhysicalDriveConfig* pd = Names(*state, drive)) areas.insert(Area(drive, *pd));
      for (const std::uint64_t area : areas)
        places.push_back({drive, area, scenario::read_image(root_, drive, area, scenario::kBothSlotsBytes)});
      const std::uint64_t last = full + scenario::copies_detail::kAreaBytes - 4096;
      places.push_back({drive, last, scenario::read_image(root_, drive, last, 4096)});
    }
    return places;
  }

  void PutBack(const std::vector<Bytes>& places) const {
    for (const Bytes& place : places) scenario::write_image(root_, place.drive, place.at, place.bytes);
  }

  // Every PD where the record puts it and healthy, the groups OPTIMAL once
  // resynchronised, the data of each VD made before whole; the state the start kept (equal to
  // `expected` unless that is -1).
  int ExpectStarted(int expected, const std::string& how) {
    const std::string at = where_ + ", " + how;
    AwaitGroupsSettled();
    if (op_->forced_online) ForceOnline(at);
    const std::optional<dvapi::DravoConfig> started = scenario::read_dravo_conf();
    EXPECT_TRUE(started) << at;
    if (!started) return kNeither;
    const int state = State(*started);
    EXPECT_NE(state, kNeither) << at << ": " << Difference(*started);
    if (expected >= 0) {
      EXPECT_EQ(state, expected) << at;
    }
    const nlohmann::json pds = ListedPds();
    // The state before of a replacement: its group DEGRADED, the pulled member
    // as it was listed then. In flight, its new member rebuilding or rebuilt.
    const bool degraded = op_->pulled >= 0 && state == kBefore;
    const bool rebuilding = op_->pulled >= 0 && state == kInFlight;
    EXPECT_EQ(pds.size(), started->pd_map_v3_size()) << at << "\n" << pds.dump();
    for (const auto& pd : pds) {
      const auto entry = started->pd_map_v3().find(pd.value("PdId", -1));
      if (entry == started->pd_map_v3().end()) {
        ADD_FAILURE() << at << ": listed PD not in the record: " << pd.dump();
        continue;
      }
      const int dg = entry->second.dg_id();
      EXPECT_EQ(pd.value("DgId", ""), dg < 0 ? "N/A" : std::to_string(dg)) << at << ": " << pd.dump();
      const std::string id = "PD" + std::to_string(entry->first);
      const std::string listed = pd.value("State", "");
      if (rebuilding && listed.rfind("REBUILD", 0) == 0) continue;
      EXPECT_EQ(listed, degraded ? before_listing_[id] : ExpectedPdState(*started, entry->second))
          << at << ": " << pd.dump();
    }
    for (const auto& [dg, group] : started->dg_map()) {
      const std::string listed = DgState(dg);
      if (rebuilding && listed.rfind("RECOVERY", 0) == 0) continue;
      EXPECT_EQ(listed, degraded ? before_listing_["DG" + std::to_string(dg)] : "OPTIMAL") << at << ": DG" << dg;
    }
    for (const auto& [dg, vd] : Vds(*started)) {
      const auto pattern = patterns_.find({dg, vd});
      if (pattern == patterns_.end()) continue;  // made by the change: nothing written to it
      EXPECT_TRUE(has(Hands({"vd-verify", std::to_string(dg), std::to_string(vd), "0", pattern->second}),
                      "bytes match"))
          << at << ": DG" << dg << "/VD" << vd;
    }
    return state;
  }

  // Every group FAILED, as a start after an unclean stop leaves it, and then
  // forced online. Cut inside the rebuild's end, a group whose record came
  // back rebuilt was not degraded: it resyncs instead.
  void ForceOnline(const std::string& at) const {
    const std::optional<dvapi::DravoConfig> now = scenario::read_dravo_conf();
    if (!now) return;
    for (const auto& [dg, group] : now->dg_map()) {
      const std::string state = DgState(dg);
      if (op_->walk != Walk::ToAnswer && state != "FAILED") continue;
      EXPECT_EQ(state, "FAILED") << at << ": DG" << dg << ", stopped uncleanly while degraded";
      Ctl({"edit", "dg", std::to_string(dg), "marker", "forced_online"});
    }
    AwaitGroupsSettled();
  }

  // Once the rebuild a start resumed or kept has ended, every VD's pattern
  // read with all members present and again with a running member pulled, so
  // that the reads need the rebuilt drive's data.
  void ExpectDataAfterRebuild(const std::string& how) {
    const std::string at = where_ + ", " + how;
    for (const auto& [dg, group] : after_.dg_map()) ExpectDgStateWithin(dg, "OPTIMAL", 300s);
    const auto verify = [&](const std::string& when) {
      for (const auto& [key, pattern] : patterns_)
        EXPECT_TRUE(has(Hands({"vd-verify", std::to_string(key.first), std::to_string(key.second), "0", pattern}),
                        "bytes match"))
            << at << ", " << when << ": DG" << key.first << "/VD" << key.second;
      for (const auto& [block, pattern] : written_)
        EXPECT_TRUE(has(Hands({"vd-verify", "0", "0", std::to_string(block), pattern}), "bytes match"))
            << at << ", " << when << ": DG0/VD0 at block " << block << ", written during the rebuild";
    };
    ExpectState(kInFlight, how + ", rebuilt");
    verify("rebuilt");
    const int running = op_->pulled == 0 ? 1 : 0;
    Hands({"unplug", controller(running)});
    for (const auto& [dg, group] : after_.dg_map()) ExpectDgStateWithin(dg, "DEGRADED", 60s);
    verify("nvme" + std::to_string(running) + " pulled");
  }

  // A member ONLINE; a free drive UNCONFIGURED_GOOD, with the pool it stands by
  // for (a group's id, or global) when the record lists it as a spare.
  static std::string ExpectedPdState(const dvapi::DravoConfig& record, const dvapi::PhysicalDriveConfig& pd) {
    if (pd.dg_id() >= 0) return "ONLINE";
    for (const auto& [dg, spares] : record.hotspares())
      for (const std::string& guid : spares.pd_guids())
        if (guid == pd.guid())
          return "UNCONFIGURED_GOOD (HOTSPARE: " + (dg < 0 ? std::string("global") : std::to_string(dg)) + ")";
    return "UNCONFIGURED_GOOD";
  }

  // The state before again; a VD the change deleted comes back with its pattern written anew.
  void Undo() {
    written_.clear();
    if (op_->pulled >= 0) {
      server_.reset();
      PutSnapshotBack();
      ASSERT_NO_FATAL_FAILURE(StartServer());
      AwaitGroupsSettled();
      return;
    }
    for (const auto& command : op_->undo) Ctl(command);
    AwaitGroupsSettled();
    std::set<VdKey> remade;
    const std::set<VdKey> after = Vds(after_);
    for (const VdKey& vd : Vds(before_))
      if (!after.count(vd)) remade.insert(vd);
    WritePatterns(remade);
  }

  void ExpectState(int expected, const std::string& how) {
    const std::optional<dvapi::DravoConfig> now = scenario::read_dravo_conf();
    ASSERT_TRUE(now) << op_->name << ", " << how;
    EXPECT_EQ(State(*now), expected) << op_->name << ", " << how << ": " << Difference(*now);
  }

  // Resyncs and inits after a crash run to their end before anything is judged or cut.
  void AwaitGroupsSettled() const {
    const std::optional<dvapi::DravoConfig> now = scenario::read_dravo_conf();
    if (!now) return;
    for (const auto& [dg, group] : now->dg_map()) {
      std::string state;
      EXPECT_TRUE(scenario::eventually(
          [&] {
            state = DgState(dg);
            return state.rfind("RESYNC", 0) != 0 && state.rfind("INIT", 0) != 0;
          },
          300s))
          << where_ << ": DG" << dg << " stays " << state;
    }
  }

  // The machine at rest in the state before: the drives' images, the
  // machine's state (the pulled drive) and dravo.conf.
  std::vector<std::filesystem::path> SnapshotFiles() const {
    std::vector<std::filesystem::path> files{root_ / "machine" / "state.json", scenario::dravo_conf()};
    for (int drive = 0; drive < op_->drives; ++drive) files.push_back(scenario::drive_image(root_, drive));
    return files;
  }
  void TakeSnapshot() {
    std::filesystem::create_directories(root_ / "at-rest");
    for (const std::filesystem::path& file : SnapshotFiles()) Copy(file, root_ / "at-rest" / file.filename());
  }
  void PutSnapshotBack() const {
    for (const std::filesystem::path& file : SnapshotFiles()) Copy(root_ / "at-rest" / file.filename(), file);
  }
  // Sparse, as the images are.
  static void Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string command = "cp --sparse=always '" + from.string() + "' '" + to.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The kernels' launches the server has logged.
  static std::size_t Launches() {
    const std::string log = host_test::server_log();
    std::size_t launches = 0;
    for (std::size_t at = log.find(kLaunched); at != std::string::npos; at = log.find(kLaunched, at + 1)) ++launches;
    return launches;
  }
  static constexpr const char* kLaunched = "gpu thread: launch gpu kernel";

  // Each PD's and group's listed state, by "PD<id>" and "DG<id>".
  std::map<std::string, std::string> Listing() const {
    std::map<std::string, std::string> listing;
    const std::optional<dvapi::DravoConfig> now = scenario::read_dravo_conf();
    if (!now) return listing;
    for (const auto& pd : ListedPds()) listing["PD" + std::to_string(pd.value("PdId", -1))] = pd.value("State", "");
    for (const auto& [dg, group] : now->dg_map()) listing["DG" + std::to_string(dg)] = DgState(dg);
    return listing;
  }

  // The reply's objects of `list pd`, whatever line the client prints before or after it.
  static nlohmann::json ListedPds() {
    const std::string listed = Ctl({"list", "pd", "--format", "json"});
    const std::size_t begin = std::min(listed.find('{'), listed.size()), end = listed.rfind('}');
    nlohmann::json reply =
        nlohmann::json::parse(listed.substr(begin, end == std::string::npos ? 0 : end + 1 - begin), nullptr, false);
    if (!reply.is_object() || !reply["Result"].is_array()) {
      ADD_FAILURE() << "list pd gave\n" << listed;
      return nlohmann::json::array();
    }
    return reply["Result"];
  }

  // Each drive's internal I/O so far, in the running server.
  std::map<int, std::uint64_t> Uses() const {
    std::map<int, std::uint64_t> uses;
    for (int drive = 0; drive < op_->drives; ++drive)
      uses[drive] = std::stoull(Hands({"uses", "IOCTL_PCI_INTERNAL_IO", controller(drive)}));
    return uses;
  }

  static constexpr int kNeither = config_states::kNeither, kBefore = config_states::kBefore,
                       kInFlight = config_states::kInFlight;

  // Which of the two states a record holds, compared by content apart from
  // the epoch and the UUIDs of the PDs and DGs the change makes or deletes,
  // which each creation (the undo of a deletion too) draws anew.
  int State(const dvapi::DravoConfig& record) const {
    return config_states::state_of(Normal(record), Normal(before_), Normal(after_));
  }

  // How a record differs from either state.
  std::string Difference(const dvapi::DravoConfig& record) const {
    return config_states::difference(Normal(record), Normal(before_), Normal(after_));
  }

  // A PD id the change gives another drive.
  bool Replaced(int id) const {
    const auto before = before_.pd_map_v3().find(id), after = after_.pd_map_v3().find(id);
    return before != before_.pd_map_v3().end() && after != after_.pd_map_v3().end() &&
           before->second.guid() != after->second.guid();
  }

  dvapi::DravoConfig Normal(dvapi::DravoConfig record) const {
    record.clear_config_epoch();
    // A system with no PD before the change, restored from nothing, starts
    // anew under a UUID of its own.
    if (before_.pd_map_v3().empty()) {
      record.clear_uuid_high();
      record.clear_uuid_low();
    }
    // A group's check-error entry of false reads as none: a resync after a
    // crash ends by writing it.
    auto& cc_errors = *record.mutable_cc_conf()->mutable_dg_cc_error();
    for (auto entry = cc_errors.begin(); entry != cc_errors.end();)
      entry = entry->second ? std::next(entry) : cc_errors.erase(entry);
    // A spare listing left empty by the removal of its last drive reads as none.
    auto& spares = *record.mutable_hotspares();
    for (auto entry = spares.begin(); entry != spares.end();)
      entry = entry->second.pd_guids_size() > 0 ? std::next(entry) : spares.erase(entry);
    for (auto& [id, pd] : *record.mutable_pd_map_v3()) {
      if (before_.pd_map_v3().count(id) != after_.pd_map_v3().count(id)) pd.clear_uuid();
      // No rebuild under way reads as 0 or as -1: a new PD has -1, one a group let go 0.
      if (!(pd.flags() & dvapi::PDF_DEGRADED)) pd.clear_rebuild_pos();
      // A replacement's rebuild moves on after the answer: its new member
      // rebuilt is the state in flight too.
      if (Replaced(id)) {
        pd.clear_rebuild_pos();
        pd.set_flags(pd.flags() & ~static_cast<std::uint32_t>(dvapi::PDF_DEGRADED));
      }
    }
    const std::set<VdKey> before = Vds(before_), after = Vds(after_);
    for (auto& [id, dg] : *record.mutable_dg_map()) {
      if (before_.dg_map().count(id) != after_.dg_map().count(id)) dg.clear_uuid();
      // A RAID0 group started after a crash keeps its sync position at 0, with nothing to resync.
      if (dg.mode() == dvapi::DGM_RAID0) dg.clear_sync_pos();
      // A degraded group's sync position is what its last start left; the rebuild moves it too.
      if (op_->pulled >= 0) dg.clear_sync_pos();
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map())
        if (before.count({id, vd_id}) != after.count({id, vd_id})) vd.clear_uuid();
    }
    return record;
  }

  const Operation* op_ = nullptr;
  int cut_ = 0;
  Kill kill_ = Kill::Crash;
  std::string where_;
  std::map<VdKey, std::string> patterns_;
  std::vector<std::pair<std::uint64_t, std::string>> written_;  // VD0's blocks written during a rebuild, and their patterns
  std::map<int, std::uint64_t> counts_;
  std::map<int, std::vector<std::uint64_t>> phase_counts_;  // per drive, per phase
  std::map<int, std::uint64_t> end_counts_;                 // per drive, a replacement's rebuild's end
  std::map<std::string, std::string> before_listing_;       // a replacement's state before, as listed
  dvapi::DravoConfig before_;
  dvapi::DravoConfig after_;
};

}  // namespace sweep
