// The drive group's state derivation, its pending slot of the control page,
// the end of a synchronisation, the rebuild speed and the size functions.
#include <spdlog/spdlog.h>

#include "server/gpu/abi/ipc_page.h"
#include "server/drive/drive_group.h"
#include "server/base/state_names.h"
#include "server/store/cc_manager.h"
#include "server/store/event_catalogue.h"
#include "server/store/event_db.h"

namespace {

constexpr std::uint32_t kSyncFlags = dvapi::DGF_INIT | dvapi::DGF_RESYNC | dvapi::DGF_ZERO_INIT;

bool online(const DravoPhysicalDrive& pd) { return pd.state() == dvapi::PDS_ONLINE; }
bool rebuilding(const DravoPhysicalDrive& pd) { return pd.state() == dvapi::PDS_REBUILD; }
// A lost member with the flag pushes the scans towards DGS_FAILED, one without it only towards
// DGS_OFFLINE.
bool stale(const DravoPhysicalDrive& pd) { return (pd.flags() & dvapi::PDF_DEGRADED) != 0; }

// What the member scan of one mode found.
struct MemberScan {
  int state = dvapi::DGS_OPTIMAL;
  bool redundancy = false;  // RAID1 and RAID10: the group could still resynchronise
};

// RAID0 has no second copy, so one lost member decides. The loop runs on after DGS_OFFLINE because
// a later stale member must still turn the result into DGS_FAILED. Under rescue a rebuilding
// member counts as usable and staleness is ignored.
MemberScan scan_raid0(const PhysicalDriveList& members, bool rescue) {
  MemberScan scan;
  for (const auto& m : members) {
    if (online(*m) || (rescue && rebuilding(*m))) continue;
    if (!rescue && stale(*m)) return {dvapi::DGS_FAILED};
    scan.state = dvapi::DGS_OFFLINE;
  }
  return scan;
}

// RAID1, RAID5 and RAID6 count their down members against the copies or
// parities they can lose: `tolerated` is n - 1 (RAID1, judged by "all down")
// or P; `sync_flags` are the flags under which a lost member fails the group.
MemberScan scan_counted(const PhysicalDriveList& members, bool rescue, bool raid1,
                        int parity, bool init_or_sync) {
  MemberScan scan;
  const int n = static_cast<int>(members.size());
  // j counts the down members and k the stale ones among them. Outside rescue and synchronisation,
  // a RAID5 with two stale members reaches k = 2 > 1 and DGS_FAILED; with one stale and one merely
  // down, k = 1 and j = 2 give DGS_OFFLINE.
  int present = 0, online_count = 0, not_online = 0, k = 0, j = 0;
  bool few_down = true;
  for (const auto& m : members) {
    if (online(*m)) ++online_count;
    if (online(*m) || rebuilding(*m)) ++present;
  }
  for (const auto& m : members) {
    if (online(*m)) continue;
    // Stays true while fewer members are down than there are parities. One lost in RAID6 tests 1
    // >= 2 and the group ends partially degraded; one lost in RAID5 tests 1 >= 1 and it ends
    // plainly degraded.
    if (!raid1 && ++not_online >= parity) few_down = false;
    const bool rebuild = rebuilding(*m);
    if (!rescue && stale(*m)) {
      ++k;
      if (init_or_sync) return {dvapi::DGS_FAILED};
    }
    // In rescue a rebuilding member is not counted as down unless the group is already offline.
    // With init_or_sync a counted member takes the group offline whatever the parity.
    if (!(rescue && rebuild && scan.state != dvapi::DGS_OFFLINE)) {
      ++j;
      if (init_or_sync) {
        scan.state = dvapi::DGS_OFFLINE;
        continue;
      }
    }
    // Tested before j because a stale member raises both counts; the other order would report
    // DGS_OFFLINE where DGS_FAILED is due.
    if (raid1 ? k == n : k > parity) return {dvapi::DGS_FAILED};
    if (raid1 ? j == n : j > parity) return {dvapi::DGS_OFFLINE};
    scan.state = rebuild || scan.state == dvapi::DGS_RECOVERY ? dvapi::DGS_RECOVERY
                                                               : dvapi::DGS_DEGRADED;
  }
  const bool partial = raid1 ? online_count >= 2 : few_down;
  if (scan.state == dvapi::DGS_DEGRADED && partial) scan.state = dvapi::DGS_PARTIALLY_DEGRADED;
  scan.redundancy = present >= 2;
  return scan;
}

// Mirrors pair from the outside in: with four members, 0 goes with 3 and 1 with 2, so the order of
// the list is part of the layout. Outside rescue and initialisation, a pair with neither half
// online ends the scan.
MemberScan scan_raid10(const PhysicalDriveList& members, bool rescue, bool init) {
  MemberScan scan;
  const std::size_t n = members.size();
  bool whole_pair = false;
  for (std::size_t i = 0; i < n / 2; ++i) {
    const DravoPhysicalDrive& a = *members[i];
    const DravoPhysicalDrive& b = *members[n - 1 - i];
    // Initialisation needs both halves of each pair, so one missing member takes the group offline
    // where the scan below would only degrade it.
    if (init) {
      if (stale(a) || stale(b)) return {dvapi::DGS_FAILED};
      if (scan.state == dvapi::DGS_OFFLINE || !online(a) || !online(b)) {
        scan.state = dvapi::DGS_OFFLINE;
        continue;
      }
      whole_pair = true;
      continue;
    }
    if (online(a) && online(b)) {
      whole_pair = scan.redundancy = true;
    } else if (online(a) || online(b)) {
      const DravoPhysicalDrive& other = online(a) ? b : a;
      if (rebuilding(other)) {
        scan.state = dvapi::DGS_RECOVERY;
        scan.redundancy = true;
      } else if (scan.state == dvapi::DGS_RECOVERY) {
        // Keeps the DGS_RECOVERY of an earlier pair; DGS_DEGRADED here would hide its rebuild.
        scan.redundancy = true;
      } else {
        scan.state = dvapi::DGS_DEGRADED;
      }
    } else if (rescue && !rebuilding(a) && !rebuilding(b)) {
      scan.state = dvapi::DGS_OFFLINE;
    } else {
      return {stale(a) && stale(b) ? dvapi::DGS_FAILED : dvapi::DGS_OFFLINE};
    }
  }
  // Six members with one lost leave two pairs whole and end partially degraded; one lost in each
  // pair leaves none whole and the state stays.
  if (scan.state == dvapi::DGS_DEGRADED && whole_pair) scan.state = dvapi::DGS_PARTIALLY_DEGRADED;
  return scan;
}

// The write-hole rule fails a parity group that lacks a member while its
// parity waits for a resynchronisation (an unclean stop while degraded). The
// parity of stripes written at the stop may not match them, so the operator
// is told the command that brings it back and to check the group after it.
void report_unsynced_parity_while_degraded(int dg_id, DravoEventDB* events) {
  spdlog::error("DG{}: degraded before its parity was resynchronised; marked failed and inconsistent. "
                "Its parity may not match the writes in flight at the stop: 'dravoctl edit dg {} "
                "marker forced_online' brings it back; run a consistency check after it",
                dg_id, dg_id);
  if (events) events->log_event(kEventDgUnsyncedWhileDegraded, {{"dg_id", std::to_string(dg_id)}});
}

}  // namespace

// Derives the state in a fixed order: the member scan, the adjustments for rescue, initialisation
// and resynchronisation, then the latch for a failed group. It can change flags_, so
// synchronisation flags must be read after it, as update_gpu_record does.
int DravoDriveGroup::update_state() {
  sync_pinned_ = false;
  const bool rescue = has_flag(dvapi::DGF_RESCUE);
  const bool init = has_flag(dvapi::DGF_INIT);
  int state = dvapi::DGS_FAILED;
  // DGF_INCONSISTENT works as a latch: once it is set below, later calls keep DGS_FAILED without a
  // scan, even if the members come back. Only rescue looks past it.
  if (!has_flag(dvapi::DGF_INCONSISTENT) || rescue) {
    MemberScan scan;
    bool unsynced_while_degraded = false;
    switch (mode_) {
      case dvapi::DGM_RAID0: scan = scan_raid0(members_, rescue); break;
      case dvapi::DGM_RAID1: scan = scan_counted(members_, rescue, true, 0, init); break;
      case dvapi::DGM_RAID5:
      case dvapi::DGM_RAID6:
        scan = scan_counted(members_, rescue, false, parity_count_,
                            init || has_flag(dvapi::DGF_RESYNC));
        // Failed only by the pending resynchronisation: without it the
        // members would still serve the data.
        unsynced_while_degraded =
            has_flag(dvapi::DGF_RESYNC) && !init && !rescue && !dg_state_is_online(scan.state) &&
            dg_state_is_online(scan_counted(members_, false, false, parity_count_, false).state);
        break;
      case dvapi::DGM_RAID10: scan = scan_raid10(members_, rescue, init); break;
      default:
        spdlog::error("Unknown DG{} mode: {}", dg_id_, mode_);
        return state_;  // never served: see server/drive/README.md
    }
    state = scan.state;

    if (rescue) state = state == dvapi::DGS_OFFLINE ? dvapi::DGS_FAILED : dvapi::DGS_RESCUE;
    if (init && state == dvapi::DGS_OPTIMAL) state = dvapi::DGS_INIT;
    if (has_flag(dvapi::DGF_RESYNC) && state != dvapi::DGS_FAILED &&
        state != dvapi::DGS_OFFLINE && state != dvapi::DGS_RESCUE) {
      if (mode_ == dvapi::DGM_RAID5 || mode_ == dvapi::DGM_RAID6) {
        // Parity is resynchronised only over a full set of members, so any state but DGS_OPTIMAL
        // fails here. That includes DGS_INIT, so a parity group must not carry DGF_INIT and
        // DGF_RESYNC together.
        state = state == dvapi::DGS_OPTIMAL ? dvapi::DGS_RESYNC : dvapi::DGS_FAILED;
      } else if (mode_ == dvapi::DGM_RAID1 || mode_ == dvapi::DGM_RAID10) {
        if (scan.redundancy) {
          state = dvapi::DGS_RESYNC;
        } else if (state == dvapi::DGS_DEGRADED) {
          // One copy is left in each mirror, so there is nothing to resynchronise it with; the
          // flag goes and the group stays degraded.
          flags_ &= ~static_cast<std::uint32_t>(dvapi::DGF_RESYNC);
        } else {
          spdlog::error("Unexpected DG{} state: {}", dg_id_, dg_state_name(state));
        }
      }
    }
    if (state == dvapi::DGS_FAILED) {
      // A failed group gives up its pending synchronisation and is latched. The next call then
      // skips the scan, so the report below is not repeated.
      flags_ &= ~kSyncFlags;
      flags_ |= dvapi::DGF_INCONSISTENT;
      if (unsynced_while_degraded) report_unsynced_parity_while_degraded(dg_id_, services_.events.get());
    }
  }

  if (state != state_) {
    const int old_state = state_;
    state_ = state;
    if (services_.events)
      services_.events->log_event(static_cast<std::uint64_t>(dg_state_to_event_code(state)),
                                  {{"dg_id", std::to_string(dg_id_)}, {"st_old", dg_state_name(old_state)}});
  }
  return state_;
}

void DravoDriveGroup::update_gpu_record() {
  IpcDgSlot& slot = pending_slot();
  slot.raid_mode = static_cast<std::uint16_t>(mode_);
  slot.total_blocks = total_blocks_;
  const int state = update_state();
  if (!dg_state_is_online(state)) {
    // A count of zero marks the slot as not served, as in delete_dg; the fields after it keep
    // their old values.
    slot.member_count = 0;
    return;
  }
  slot.member_count = static_cast<std::uint8_t>(members_.size());
  slot.state = static_cast<std::uint16_t>(state);
  // The -1 that finish_sync leaves becomes the largest 64-bit value.
  slot.sync_pos = static_cast<std::uint64_t>(sync_pos_);
  slot.flags = static_cast<std::uint8_t>((slot.flags & ~kIpcDgReadOnly) |
                                         (has_flag(dvapi::DGF_READONLY) ? kIpcDgReadOnly : 0));
  const bool zero_init = has_flag(dvapi::DGF_ZERO_INIT);
  slot.zero_init = zero_init ? 1 : 0;

  // Cleared first, so the slot names a policy only while the running check works on this group in
  // one of the two states below. The check then replaces the synchronisation position with its
  // own.
  slot.cc_policy = 0;
  const CCManager* const cc = services_.cc.get();
  const dvapi::CCSubTask* checking = cc ? cc->current_subtask() : nullptr;
  if (checking && static_cast<int>(checking->dg_id()) == dg_id_ &&
      (state == dvapi::DGS_OPTIMAL || state == dvapi::DGS_PARTIALLY_DEGRADED)) {
    slot.cc_policy = static_cast<std::uint8_t>(cc->task().policy());
    slot.sync_pos = checking->cur_pos();
  }
  slot.rebuild_speed = static_cast<std::uint8_t>(zero_init ? dvapi::RBS_HIGH : rebuild_speed_);

  for (std::size_t i = 0; i < members_.size() && i < kIpcDgMembers; ++i) {
    DravoPhysicalDrive& m = *members_[i];
    IpcDgMember& entry = slot.members[i];
    entry.instance = static_cast<std::uint8_t>(m.pd_slot());
    entry.state = static_cast<std::uint8_t>(m.state());
    entry.type_flags = static_cast<std::uint8_t>(m.pd_type() | (m.media_flag() ? kIpcMemberMedia : 0) |
                                                 (m.force_kmem() ? kIpcMemberForceKmem : 0));
    entry.lba_qlen = static_cast<std::uint8_t>((m.lba_shift() << 4) | (m.queue_len() & 0xF));
    entry.io_param = static_cast<std::uint32_t>(m.get_io_param());
    m.mark_degraded_unless_active();
  }
}

// Leaves state_ alone: the group keeps DGS_INIT or DGS_RESYNC until the next update_state finds
// the flags gone.
void DravoDriveGroup::finish_sync() {
  if (sync_pinned_) return;  // a restarted resynchronisation is not over
  sync_pos_ = -1;
  flags_ &= ~kSyncFlags;
  // A member still rebuilding stays so: the synchronisation wrote it only
  // below its rebuild position, and its rebuild ends on its own.
  if (services_.cc) services_.cc->clear_dg_cc_error(static_cast<std::uint32_t>(dg_id_));
}

// Answers whether the new speed matters to work in progress: a rebuild, an initialisation, a
// resynchronisation or a check. It only stores the value; the slot receives it at the next
// update_gpu_record.
bool DravoDriveGroup::set_rebuild_speed(int speed) {
  if (speed == rebuild_speed_) return false;
  rebuild_speed_ = speed;
  return state_ == dvapi::DGS_RECOVERY || state_ == dvapi::DGS_INIT ||
         state_ == dvapi::DGS_RESYNC || ipc_->current_dg_slots[dg_id_].cc_policy != 0;
}

// RAID10 answers all its members, not half, so the size functions treat it apart. Without members
// RAID5 gives -1 and RAID6 -2, so callers guard against values below one.
int DravoDriveGroup::data_drive_count() const {
  const int n = static_cast<int>(members_.size());
  switch (mode_) {
    case dvapi::DGM_RAID0:
    case dvapi::DGM_RAID10: return n;
    case dvapi::DGM_RAID1: return 1;
    case dvapi::DGM_RAID5: return n - 1;
    case dvapi::DGM_RAID6: return n - 2;
    default: return kNoDataDriveCount;
  }
}

std::uint64_t DravoDriveGroup::member_sectors() const {
  const std::uint64_t n = members_.size();
  if (mode_ < dvapi::DGM_RAID0 || mode_ > dvapi::DGM_RAID6) {
    spdlog::error("Unknown DG{} mode: {}", dg_id_, mode_);
    return 0;
  }
  if (data_drive_count() <= 0) return 0;  // no members left (a deleted group)
  // Blocks are 4096 bytes and sectors 512, hence the 8. RAID10 of four with 1000 blocks: 1000 * 2
  // / 4 = 500 blocks, or 4000 sectors on each member. RAID5 of four with 3000 blocks: 3000 / 3 =
  // 1000, or 8000 sectors.
  switch (mode_) {
    case dvapi::DGM_RAID1: return total_blocks_ * 8;
    case dvapi::DGM_RAID10: return total_blocks_ * 2 / n * 8;
    default: return total_blocks_ / static_cast<std::uint64_t>(data_drive_count()) * 8;
  }
}

std::uint64_t DravoDriveGroup::sync_sectors() const {
  const std::uint64_t sectors = member_sectors();
  // For a RAID10 of four with 1000 blocks this gives 2000 of a member's 4000 sectors, and all 4000
  // under DGF_ZERO_INIT.
  if (mode_ == dvapi::DGM_RAID10 && !has_flag(dvapi::DGF_ZERO_INIT)) return sectors / 2;
  return sectors;
}

std::uint64_t DravoDriveGroup::align_vd_blocks(std::uint64_t bytes) const {
  // A row is one block on each data drive, and at least one block so that the division holds once
  // the members are gone. For a RAID5 of four it is 12288 bytes: 20000 bytes round up to 24576,
  // which is 6 blocks.
  const std::uint64_t row = static_cast<std::uint64_t>(std::max(data_drive_count(), 1)) * 4096;
  const std::uint64_t rounded = (bytes + row - 1) / row * row;
  if (rounded != bytes) spdlog::info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  return rounded / 4096;
}
