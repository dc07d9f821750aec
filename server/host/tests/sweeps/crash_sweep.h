// Every crash point of one operation that writes configuration copies, on the
// real dravo_server, cut on one drive at a time.
//
// An uncut run counts the internal I/O the change sends each drive
// (`dravo-sim uses`) and records the state in flight; the change is undone.
// Then for every point n of the cut drive, `dravo-sim crash
// IOCTL_PCI_INTERNAL_IO n <drive>` kills the server where its n-th I/O on that
// drive would run. The drives the operation writes side by side with it are
// pinned first, so that a point is one cut state on every run: held from the
// start (whole-old), or run to their counted end while the cut drive is held
// (whole-new). Drives of an earlier phase are whole-new, of a later one
// whole-old, by the operation's own order. Point 0 blocks dravo.conf instead
// (the save failure answered), the point past the last lets the change through
// (answered OK). After each point, both ways back: dravo.conf deleted and
// `restore config --auto` run, the restored file started; then the file the
// crash left started. Each record the restore writes and each start keeps
// equals the state before or the one in flight, field by field apart from the
// epoch; after each start every PD is in its group and ONLINE (a free one
// UNCONFIGURED_GOOD, or a spare of its pool), the group OPTIMAL once its
// resync ends, and every VD that was there before holds what was written to it.
#pragma once

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/host/tests/scenarios/config_service.h"
#include "server/store/tests/config_states.h"

namespace sweep {

using host_test::Result;
using scenario::controller;
using scenario::has;
using scenario::nqn;
using namespace std::chrono_literals;

// One operation: how the state before is built, the change in flight, how it
// is undone, and the order in which it writes its drives.
struct Operation {
  const char* name;
  int drives;                              // NVMe drives of the machine
  std::vector<std::vector<std::string>> build;  // dravoctl commands, after the group if any
  std::vector<std::string> change;
  std::vector<std::vector<std::string>> undo;
  std::vector<std::vector<int>> phases;    // drives written side by side, phase after phase
  int group_members = 0;                   // DG0 of nvme0.. with VD0 first, when > 0
  const char* group_mode = "RAID5";
  const char* vd0_size = "";               // VD0 takes the whole group unless given
  const char* drive_size = "128MiB";       // 64 MiB of data: short resyncs
};

// The drives the cut drive's writes are pinned against.
enum class Others { Old, New, None };

class CrashSweep : public scenario::ConfigAtRest {
 protected:
  void Sweep(const Operation& op, int cut) {
    op_ = &op;
    cut_ = cut;
    UseNvmeDrives(op.drives, op.drive_size);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    if (op.group_members > 0) {
      ASSERT_NO_FATAL_FAILURE(BuildGroup());
    }
    for (const auto& command : op.build) Ctl(command);
    ASSERT_NO_FATAL_FAILURE(AwaitGroupsSettled());
    if (const std::optional<dvapi::DravoConfig> built = scenario::read_dravo_conf()) WritePatterns(Vds(*built));
    // The state before as every start leaves it (a start adds the groups'
    // check-error entries, for one).
    StopServer();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(UncutRun());
    const std::uint64_t last = counts_.at(cut);
    ASSERT_GT(last, 0u) << op.name << " writes nothing to nvme" << cut;
    for (std::uint64_t n = cut == op.phases.front().front() ? 0 : 1; n <= last + 1; ++n) {
      for (const Others others : Variants(n)) {
        where_ = std::string(op.name) + ", nvme" + std::to_string(cut) + " cut at I/O " + std::to_string(n) +
                 (others == Others::Old ? ", the others whole-old" : others == Others::New ? ", the others whole-new" : "");
        ASSERT_NO_FATAL_FAILURE(Point(n, others));
        if (HasFailure()) return;
      }
    }
    StopServer();
  }

 private:
  // DG0 over the first members with VD0, its init ended.
  void BuildGroup() {
    std::vector<std::string> create{"create", "pd", "-q"};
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

  // Counts each drive's I/O of the change, records the states before and in
  // flight, and undoes the change.
  void UncutRun() {
    AwaitGroupsSettled();
    const std::optional<dvapi::DravoConfig> before = scenario::read_dravo_conf();
    ASSERT_TRUE(before);
    before_ = *before;
    const std::map<int, std::uint64_t> base = Uses();
    Ctl(op_->change);
    const std::map<int, std::uint64_t> done = Uses();
    for (const auto& [drive, uses] : done) counts_[drive] = uses - base.at(drive);
    for (const auto& phase : op_->phases)
      for (const int drive : phase) EXPECT_GT(counts_[drive], 0u) << op_->name << ": nvme" << drive;
    const std::optional<dvapi::DravoConfig> after = scenario::read_dravo_conf();
    ASSERT_TRUE(after);
    after_ = *after;
    ASSERT_NE(State(after_), kBefore) << op_->name << " changed nothing";
    Undo();
    ExpectState(kBefore, "the undo");
  }

  // Whole-old and whole-new for a drive written beside others, one cut otherwise.
  std::vector<Others> Variants(std::uint64_t n) const {
    if (n == 0 || n > counts_.at(cut_) || Beside().empty()) return {Others::None};
    return {Others::Old, Others::New};
  }

  // The drives written side by side with the cut one.
  std::vector<int> Beside() const {
    for (const auto& phase : op_->phases) {
      if (std::find(phase.begin(), phase.end(), cut_) == phase.end()) continue;
      std::vector<int> others;
      for (const int drive : phase)
        if (drive != cut_) others.push_back(drive);
      return others;
    }
    return {};
  }

  // Every drive of the phases before the cut one, and those beside it.
  std::vector<int> WrittenBefore() const {
    std::vector<int> drives;
    for (const auto& phase : op_->phases) {
      const bool cut_here = std::find(phase.begin(), phase.end(), cut_) != phase.end();
      for (const int drive : phase)
        if (drive != cut_) drives.push_back(drive);
      if (cut_here) break;
    }
    return drives;
  }

  void Point(std::uint64_t n, Others others) {
    ASSERT_NO_FATAL_FAILURE(AwaitGroupsSettled());
    const std::map<int, std::uint64_t> base = Uses();
    const std::string io = "IOCTL_PCI_INTERNAL_IO";
    const std::uint64_t last = counts_.at(cut_);
    if (n == 0) {
      scenario::block_dravo_conf();
      const Result answered = Dravoctl(op_->change);
      EXPECT_TRUE(has(answered.output, "Failed to save configuration")) << where_ << ":\n" << answered.output;
    } else if (others == Others::New) {
      Hands({"hold", io, controller(cut_)});
      auto answered = std::async(std::launch::async, [&] { return Dravoctl(op_->change); });
      const bool written = scenario::eventually(
          [&] {
            const std::map<int, std::uint64_t> now = Uses();
            for (const int drive : WrittenBefore())
              if (now.at(drive) - base.at(drive) < counts_.at(drive)) return false;
            return true;
          },
          60s);
      EXPECT_TRUE(written) << where_ << ": the drives beside it never finished";
      Hands({"crash", io, std::to_string(n), controller(cut_)});
      // The held I/O runs into the crash as it is released: the answer may not get out.
      const Result released = Sim({"release", io, controller(cut_)});
      EXPECT_TRUE(released.code == 0 || has(released.output, "closed the connection without an answer"))
          << where_ << ": release\n" << released.output;
      EXPECT_NE(answered.get().code, 0) << where_;
    } else {
      if (others == Others::Old)
        for (const int drive : Beside()) Hands({"hold", io, controller(drive)});
      Hands({"crash", io, std::to_string(n), controller(cut_)});
      const Result answered = Dravoctl(op_->change);
      if (n > last) {
        EXPECT_EQ(answered.code, 0) << where_ << ": not answered past the last I/O\n" << answered.output;
        EXPECT_FALSE(server_->service.Ended()) << where_;
      } else {
        EXPECT_NE(answered.code, 0) << where_ << ": answered although cut\n" << answered.output;
      }
    }
    if (n >= 1 && n <= last) {
      EXPECT_TRUE(server_->service.WaitEnded(30s)) << where_ << ": the server lives on";
    }
    server_.reset();  // gone already, or killed after the change
    if (n == 0) std::filesystem::remove(scenario::dravo_conf_blocker());
    ASSERT_NO_FATAL_FAILURE(BothWaysBack(n > last));
  }

  // The drives as the cut left them: each PD of both states holds a whole
  // copy of one of them; after the whole change both slots of each PD hold
  // the state in flight and a deleted drive none.
  void ExpectCopiesAtRest(bool whole) const {
    const auto names = [](const dvapi::DravoConfig& record, const std::string& guid) {
      for (const auto& [id, pd] : record.pd_map_v3())
        if (pd.guid() == guid) return true;
      return false;
    };
    for (int drive = 0; drive < op_->drives; ++drive) {
      const std::string at = where_ + ", at rest on nvme" + std::to_string(drive);
      const bool before = names(before_, nqn(drive)), after = names(after_, nqn(drive));
      const scenario::DriveCopies copies = scenario::read_drive_copies(root_, drive);
      if (whole && after) {
        for (const scenario::CopySlot* slot : {&copies.first, &copies.second}) {
          EXPECT_TRUE(slot->whole) << at << ": a slot is not whole";
          if (slot->whole) {
            EXPECT_EQ(State(slot->record), kInFlight) << at << Difference(slot->record);
          }
        }
      } else if (whole && before) {
        EXPECT_FALSE(copies.any_whole()) << at << ": the deleted drive keeps a copy";
      } else if (before && after) {
        EXPECT_TRUE(copies.any_whole()) << at << ": no whole copy";
        for (const scenario::CopySlot* slot : {&copies.first, &copies.second}) {
          if (slot->whole) {
            EXPECT_NE(State(slot->record), kNeither) << at << Difference(slot->record);
          }
        }
      }
    }
  }

  void BothWaysBack(bool whole) {
    ExpectCopiesAtRest(whole);
    const std::string crash_left = host_test::read_text(scenario::dravo_conf());
    const std::optional<dvapi::DravoConfig> restored = RestoreWithoutFile();
    ASSERT_TRUE(restored) << where_;
    const int restored_state = State(*restored);
    EXPECT_NE(restored_state, kNeither) << where_ << ": restored " << Difference(*restored);
    if (whole) {
      EXPECT_EQ(restored_state, kInFlight) << where_ << ": the whole change restored";
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ExpectStarted(restored_state, "the restored file started");
    server_.reset();

    std::ofstream(scenario::dravo_conf(), std::ios::binary | std::ios::trunc) << crash_left;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const int started = ExpectStarted(-1, "the file the crash left started");
    if (whole) {
      EXPECT_EQ(started, kInFlight) << where_ << ": the whole change started";
    }
    if (started == kInFlight) Undo();
  }

  // Every PD where the record puts it and healthy, the groups OPTIMAL once
  // resynchronised, the data of each VD made before whole; the state the start kept (equal to
  // `expected` unless that is -1).
  int ExpectStarted(int expected, const std::string& how) {
    const std::string at = where_ + ", " + how;
    AwaitGroupsSettled();
    const std::optional<dvapi::DravoConfig> started = scenario::read_dravo_conf();
    EXPECT_TRUE(started) << at;
    if (!started) return kNeither;
    const int state = State(*started);
    EXPECT_NE(state, kNeither) << at << ": " << Difference(*started);
    if (expected >= 0) {
      EXPECT_EQ(state, expected) << at;
    }
    const std::string listed = Ctl({"list", "pd", "--format", "json"});
    // The reply's object, whatever line the client prints before or after it.
    const std::size_t begin = std::min(listed.find('{'), listed.size()), end = listed.rfind('}');
    const nlohmann::json reply =
        nlohmann::json::parse(listed.substr(begin, end == std::string::npos ? 0 : end + 1 - begin), nullptr, false);
    if (!reply.is_object() || !reply["Result"].is_array()) {
      ADD_FAILURE() << at << ": list pd gave\n" << listed;
      return state;
    }
    const nlohmann::json& pds = reply["Result"];
    EXPECT_EQ(pds.size(), started->pd_map_v3_size()) << at << "\n" << pds.dump();
    for (const auto& pd : pds) {
      const auto entry = started->pd_map_v3().find(pd.value("PdId", -1));
      if (entry == started->pd_map_v3().end()) {
        ADD_FAILURE() << at << ": listed PD not in the record: " << pd.dump();
        continue;
      }
      const int dg = entry->second.dg_id();
      EXPECT_EQ(pd.value("DgId", ""), dg < 0 ? "N/A" : std::to_string(dg)) << at << ": " << pd.dump();
      EXPECT_EQ(pd.value("State", ""), ExpectedPdState(*started, entry->second)) << at << ": " << pd.dump();
    }
    for (const auto& [dg, group] : started->dg_map()) EXPECT_EQ(DgState(dg), "OPTIMAL") << at << ": DG" << dg;
    for (const auto& [dg, vd] : Vds(*started)) {
      const auto pattern = patterns_.find({dg, vd});
      if (pattern == patterns_.end()) continue;  // made by the change: nothing written to it
      EXPECT_TRUE(has(Hands({"vd-verify", std::to_string(dg), std::to_string(vd), "0", pattern->second}),
                      "bytes match"))
          << at << ": DG" << dg << "/VD" << vd;
    }
    return state;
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

  dvapi::DravoConfig Normal(dvapi::DravoConfig record) const {
    record.clear_config_epoch();
    // A group's check-error entry of false reads as none: a resync after a
    // crash ends by writing it.
    auto& cc_errors = *record.mutable_cc_conf()->mutable_dg_cc_error();
    for (auto entry = cc_errors.begin(); entry != cc_errors.end();)
      entry = entry->second ? std::next(entry) : cc_errors.erase(entry);
    // A spare listing left empty by the removal of its last drive reads as none.
    auto& spares = *record.mutable_hotspares();
    for (auto entry = spares.begin(); entry != spares.end();)
      entry = entry->second.pd_guids_size() > 0 ? std::next(entry) : spares.erase(entry);
    for (auto& [id, pd] : *record.mutable_pd_map_v3())
      if (before_.pd_map_v3().count(id) != after_.pd_map_v3().count(id)) pd.clear_uuid();
    const std::set<VdKey> before = Vds(before_), after = Vds(after_);
    for (auto& [id, dg] : *record.mutable_dg_map()) {
      if (before_.dg_map().count(id) != after_.dg_map().count(id)) dg.clear_uuid();
      // A RAID0 group started after a crash keeps its sync position at 0, with nothing to resync.
      if (dg.mode() == dvapi::DGM_RAID0) dg.clear_sync_pos();
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map())
        if (before.count({id, vd_id}) != after.count({id, vd_id})) vd.clear_uuid();
    }
    return record;
  }

  const Operation* op_ = nullptr;
  int cut_ = 0;
  std::string where_;
  std::map<VdKey, std::string> patterns_;
  std::map<int, std::uint64_t> counts_;
  dvapi::DravoConfig before_;
  dvapi::DravoConfig after_;
};

}  // namespace sweep
