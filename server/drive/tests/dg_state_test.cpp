// The drive group's state derivation, its control-page slot and its size functions.
#include <gtest/gtest.h>

#include "server/drive/tests/dg_machine.h"
#include "server/store/event_db.h"

namespace dg_test {
namespace {

// Builds drive groups over scripted fake members and checks what the group derives from them: its
// state, its flags, the event it logs, its entry in the control page's pending slots, and its
// sizes. The constructor already derives the state, so the member states must be set before the
// group is made. After that, a changed member shows only once the group is asked to refresh. The
// tests hold the service lock throughout, because the helpers that make drives require it.
constexpr std::uint32_t kUsed = dvapi::PDF_USED;
constexpr std::uint32_t kStale = dvapi::PDF_DEGRADED;

class DgState : public DgMachineTest {
 protected:
  // Members by letter: o online, r rebuilding (stale), m missing, M missing and stale.
  PhysicalDriveList members(const std::string& layout) DRAVO_REQUIRES(service_lock) {
    // The position in the layout is also the drive id, so "oom" gives drives 0, 1 and 2 with the
    // last one missing.
    PhysicalDriveList list;
    for (char c : layout) {
      // Staleness goes in through the creation flags, but absence has no flag: it takes
      // update_state(-1) on the finished drive. An 'M' therefore gets both, the flag first and
      // then the removal.
      auto drive = fake_drive(static_cast<int>(list.size()), kUsed | (c == 'r' || c == 'M' ? kStale : 0));
      if (c == 'm' || c == 'M') drive->update_state(-1);
      list.push_back(drive);
    }
    return list;
  }

  // Searches from the newest row back for a code in 20000 to 20999. Drive events such as 10001
  // divide to 10 and are passed over, so the state changes of the members don't hide the group's
  // own event. Returns 0 when there is no group event.
  int last_event_code() {
    std::vector<EventRecord> events;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, ~0ull >> 1, 0, events), 0);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->event_type / 1000 == 20) return it->event_type;
    return 0;
  }
};

TEST_F(DgState, DerivationTable) {
  HoldServiceLock hold;
  struct Case {
    int mode;
    const char* members;
    std::uint32_t flags;
    int state;
    std::uint32_t flags_after;
    int event;
  };
  constexpr std::uint32_t kInc = dvapi::DGF_INCONSISTENT, kInit = dvapi::DGF_INIT,
                          kResync = dvapi::DGF_RESYNC, kRescue = dvapi::DGF_RESCUE,
                          kZero = dvapi::DGF_ZERO_INIT;
  // Clean missing members beyond the redundancy only take the group offline with its flags kept
  // ("ommo"), while stale ones fail it and set kInc ("oMMo"). During a RAID5 resync or init the
  // parity can't stand in for a member, so one missing is already too many. A mirror down to one
  // copy drops kResync instead, having nothing left to compare. RAID10 "mmoo" is only degraded, so
  // members 0 and 1 are not each other's mirror. kInc keeps a group failed even with every member
  // online, unless kRescue is set too.
  const Case cases[] = {
      {dvapi::DGM_RAID5, "oooo", 0, dvapi::DGS_OPTIMAL, 0, 20005},
      {dvapi::DGM_RAID5, "ooom", 0, dvapi::DGS_DEGRADED, 0, 20002},
      {dvapi::DGM_RAID5, "oor o", 0, dvapi::DGS_RECOVERY, 0, 20006},
      {dvapi::DGM_RAID5, "ommo", 0, dvapi::DGS_OFFLINE, 0, 20001},
      {dvapi::DGM_RAID5, "oMMo", 0, dvapi::DGS_FAILED, kInc, 20000},
      {dvapi::DGM_RAID5, "oooM", kResync, dvapi::DGS_FAILED, kInc, 20000},
      {dvapi::DGM_RAID5, "ooom", kResync, dvapi::DGS_OFFLINE, kResync, 20001},
      {dvapi::DGM_RAID5, "oooo", kResync, dvapi::DGS_RESYNC, kResync, 20008},
      {dvapi::DGM_RAID5, "oooo", kInit | kZero, dvapi::DGS_INIT, kInit | kZero, 20007},
      {dvapi::DGM_RAID5, "ooom", kInit | kZero, dvapi::DGS_OFFLINE, kInit | kZero, 20001},
      {dvapi::DGM_RAID6, "ooooom", 0, dvapi::DGS_PARTIALLY_DEGRADED, 0, 20004},
      {dvapi::DGM_RAID6, "oooomm", 0, dvapi::DGS_DEGRADED, 0, 20002},
      {dvapi::DGM_RAID6, "ooommm", 0, dvapi::DGS_OFFLINE, 0, 20001},
      {dvapi::DGM_RAID1, "oom", 0, dvapi::DGS_PARTIALLY_DEGRADED, 0, 20004},
      {dvapi::DGM_RAID1, "oom", kResync, dvapi::DGS_RESYNC, kResync, 20008},
      {dvapi::DGM_RAID1, "om", kResync, dvapi::DGS_DEGRADED, 0, 20002},
      {dvapi::DGM_RAID1, "MM", 0, dvapi::DGS_FAILED, kInc, 20000},
      {dvapi::DGM_RAID10, "MooM", 0, dvapi::DGS_FAILED, kInc, 20000},
      {dvapi::DGM_RAID10, "mmoo", 0, dvapi::DGS_DEGRADED, 0, 20002},
      {dvapi::DGM_RAID10, "ooom", 0, dvapi::DGS_PARTIALLY_DEGRADED, 0, 20004},
      {dvapi::DGM_RAID10, "rooo", 0, dvapi::DGS_RECOVERY, 0, 20006},
      {dvapi::DGM_RAID0, "om", 0, dvapi::DGS_OFFLINE, 0, 20001},
      {dvapi::DGM_RAID0, "oM", 0, dvapi::DGS_FAILED, kInc, 20000},
      {dvapi::DGM_RAID5, "oooo", kInc, dvapi::DGS_FAILED, kInc, 20000},
      {dvapi::DGM_RAID5, "oooo", kInc | kRescue, dvapi::DGS_RESCUE, kInc | kRescue, 20003},
      {dvapi::DGM_RAID5, "ommo", kRescue, dvapi::DGS_FAILED, kInc | kRescue, 20000},
  };
  for (const Case& c : cases) {
    std::string layout = c.members;
    // The table may space its letters out: "oor o" becomes "ooro", four members.
    std::erase(layout, ' ');
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " members " << layout << " flags " << c.flags);
    DravoDriveGroup dg(0, c.mode, 1200, members(layout), ipc_, driver_, c.flags, 1, -1, dvapi::RBS_NORMAL, services_);
    EXPECT_EQ(dg.state(), c.state);
    EXPECT_EQ(dg.flags(), c.flags_after);
    // The event log is shared by all rows, so a group that logged nothing would be judged by the
    // code of the row before it.
    EXPECT_EQ(last_event_code(), c.event);
    // Drops the fixture's references, so that drives of finished rows don't pile up while the next
    // row reuses ids from 0.
    drives_.clear();
  }
}

TEST_F(DgState, SlotFollowsTheStateAndAFailedGroupKeepsItsEntries) {
  HoldServiceLock hold;
  auto list = members("oo");
  DravoDriveGroup dg(2, dvapi::DGM_RAID1, 1000, list, ipc_, driver_, dvapi::DGF_READONLY, 1, 40,
                     dvapi::RBS_HIGH, services_);
  // A reference into the live page, so the later checks see what each update_gpu_record writes.
  // The index is the group id, 2.
  const IpcDgSlot& slot = ipc_->pending_dg_slots[2];
  EXPECT_EQ(slot.raid_mode, dvapi::DGM_RAID1);
  EXPECT_EQ(slot.member_count, 2);
  EXPECT_EQ(slot.state, dvapi::DGS_OPTIMAL);
  EXPECT_EQ(slot.sync_pos, 40u);
  EXPECT_EQ(slot.flags, kIpcDgReadOnly);
  EXPECT_EQ(slot.rebuild_speed, dvapi::RBS_HIGH);
  EXPECT_EQ(slot.cc_policy, 0);
  EXPECT_EQ(slot.members[1].instance, list[1]->pd_slot());
  EXPECT_EQ(slot.members[1].type_flags, dvapi::PDT_FAKE);
  EXPECT_EQ(slot.members[1].lba_qlen, (9 << 4) | 9);

  list[1]->update_state(-1);  // gone with clean data: listed with its state, then marked stale
  // Derives the state again as well as writing the slot. The member's entry still shows it
  // missing, and its rebuild position becomes 0, so none of its data counts as current when it
  // returns.
  dg.update_gpu_record();
  EXPECT_EQ(slot.state, dvapi::DGS_DEGRADED);
  EXPECT_EQ(slot.members[1].state, dvapi::PDS_MISSING);
  EXPECT_TRUE(list[1]->flags() & kStale);
  EXPECT_EQ(list[1]->rebuild_pos(), 0);

  list[0]->update_state(-1);
  // Flagged by hand so that neither copy is both present and current, which is the "MM" row of the
  // derivation table.
  list[0]->set_flags(list[0]->flags() | kStale);
  // A copy, since slot itself changes under the next update. Afterwards the group is failed, but
  // the slot still says degraded and keeps its member entries; only the member count goes to 0.
  const IpcDgSlot before = slot;
  dg.update_gpu_record();
  EXPECT_EQ(dg.state(), dvapi::DGS_FAILED);
  EXPECT_EQ(slot.member_count, 0);
  EXPECT_EQ(slot.state, before.state);
  EXPECT_EQ(std::memcmp(slot.members, before.members, sizeof slot.members), 0);
}

TEST_F(DgState, ZeroInitialisationRunsAtHighSpeed) {
  HoldServiceLock hold;
  // Asks for low speed, yet the slot must carry high while zero initialisation runs.
  DravoDriveGroup dg(0, dvapi::DGM_RAID5, 1000, members("ooo"), ipc_, driver_,
                     dvapi::DGF_INIT | dvapi::DGF_ZERO_INIT, 1, 0, dvapi::RBS_LOW, services_);
  EXPECT_EQ(ipc_->pending_dg_slots[0].zero_init, 1);
  EXPECT_EQ(ipc_->pending_dg_slots[0].rebuild_speed, dvapi::RBS_HIGH);
  EXPECT_EQ(dg.sync_sectors(), dg.member_sectors());
}

TEST_F(DgState, SizeFunctionsPerMode) {
  HoldServiceLock hold;
  struct Case {
    int mode;
    int n;
    std::uint32_t flags;
    int data_drives;
    std::uint64_t member_sectors;
    std::uint64_t sync_sectors;
  };
  // Sizes are in 512-byte sectors, eight to a block. RAID5 over four members has three data
  // drives: 1200 / 3 * 8 = 3200. RAID10 counts all four as data drives but stores everything
  // twice, 1200 * 2 / 4 * 8 = 4800 per member; its sync covers half of that, 2400, except under
  // zero initialisation, which covers the full 4800. An unknown mode gives -1 and zero sizes.
  const Case cases[] = {
      {dvapi::DGM_RAID0, 3, 0, 3, 1200 / 3 * 8, 1200 / 3 * 8},
      {dvapi::DGM_RAID1, 2, 0, 1, 1200 * 8, 1200 * 8},
      {dvapi::DGM_RAID10, 4, 0, 4, 1200 * 2 / 4 * 8, 1200 * 2 / 4 * 8 / 2},
      {dvapi::DGM_RAID10, 4, dvapi::DGF_ZERO_INIT, 4, 600 * 8, 600 * 8},
      {dvapi::DGM_RAID5, 4, 0, 3, 400 * 8, 400 * 8},
      {dvapi::DGM_RAID6, 5, 0, 3, 400 * 8, 400 * 8},
      {0, 3, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    DravoDriveGroup dg(0, c.mode, 1200, members(std::string(c.n, 'o')), ipc_, driver_, c.flags, 1,
                       -1, dvapi::RBS_NORMAL, services_);
    EXPECT_EQ(dg.data_drive_count(), c.data_drives);
    EXPECT_EQ(dg.member_sectors(), c.member_sectors);
    EXPECT_EQ(dg.sync_sectors(), c.sync_sectors);
    drives_.clear();
  }
  EXPECT_TRUE(log_.has("error Unknown DG0 mode: 0"));
}

TEST_F(DgState, HeadStripeAlignmentAndRebuildSpeed) {
  HoldServiceLock hold;
  DravoDriveGroup dg(0, dvapi::DGM_RAID5, 1000, members("oooo"), ipc_, driver_,
                     dvapi::DGF_SKIP_HEAD_STRIPE, 1, -1, dvapi::RBS_NORMAL, services_);
  // The skipped head stripe takes one block from each of the three data drives, so the first
  // virtual drive would start at block 3.
  EXPECT_EQ(dg.used_blocks(), 3u);
  EXPECT_EQ(dg.free_blocks(), 997u);
  drives_.clear();

  DravoDriveGroup five(1, dvapi::DGM_RAID5, 1000, members("ooooo"), ipc_, driver_, 0, 1, -1,
                       dvapi::RBS_NORMAL, services_);
  // Takes bytes and returns blocks. 20000 bytes need 5 blocks of 4096, rounded up to a multiple of
  // the four data drives: 8 blocks, or 32768 bytes. A size already aligned stays as it is.
  EXPECT_EQ(five.align_vd_blocks(20000), 8u);
  EXPECT_TRUE(log_.has("info Align VD size from 20000 bytes to 32768 bytes"));
  EXPECT_EQ(five.align_vd_blocks(32768), 8u);
  EXPECT_FALSE(five.set_rebuild_speed(dvapi::RBS_NORMAL));
  EXPECT_FALSE(five.set_rebuild_speed(dvapi::RBS_LOW));  // optimal, no check: nothing to refresh
  // Plays a consistency check in progress. The group looks for it in the current slots, not in the
  // pending ones it writes, and then a new speed does call for a refresh.
  ipc_->current_dg_slots[1].cc_policy = dvapi::CCP_AUTO_FIX;
  EXPECT_TRUE(five.set_rebuild_speed(dvapi::RBS_HIGH));
  EXPECT_EQ(five.rebuild_speed(), dvapi::RBS_HIGH);
}

// The resynchronisation of a mirror restarted dirty wrote a rebuilding member
// only below its rebuild position: its end must not call the member rebuilt.
TEST_F(DgState, FinishSyncEndsTheSyncUnlessPinnedAndNoRebuild) {
  HoldServiceLock hold;
  auto list = members("ro");
  DravoDriveGroup dg(0, dvapi::DGM_RAID1, 1000, list, ipc_, driver_, dvapi::DGF_RESYNC, 1, 10,
                     dvapi::RBS_NORMAL, services_);
  dg.pin_sync();
  dg.finish_sync();
  // While pinned, finish_sync changes nothing: position 10 and the resync flag both stay.
  EXPECT_EQ(dg.sync_pos(), 10);
  EXPECT_EQ(dg.flags(), dvapi::DGF_RESYNC);
  EXPECT_EQ(list[0]->state(), dvapi::PDS_REBUILD);

  dg.update_state();  // clears the pin
  dg.finish_sync();
  EXPECT_EQ(dg.sync_pos(), -1);
  EXPECT_EQ(dg.flags(), 0u);
  EXPECT_EQ(list[0]->state(), dvapi::PDS_REBUILD);
  // With the resync flag gone, the member still rebuilding decides the state, so the group goes on
  // to recovery.
  EXPECT_EQ(dg.update_state(), dvapi::DGS_RECOVERY);
}

}  // namespace
}  // namespace dg_test
