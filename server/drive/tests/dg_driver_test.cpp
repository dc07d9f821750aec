// Drive-group creation against the driver stand-in's command log, the group
// and virtual-drive records the driver receives, and their refusals.
#include <cerrno>
#include <gtest/gtest.h>

#include "server/drive/tests/dg_machine.h"
#include "server/hw/driver/driver_commands.h"

namespace dg_test {
namespace {

using dravo_ioctl::IOCTL_DG_CREATE;
using dravo_ioctl::IOCTL_PCI_NVME_DEALLOC;
using dravo_ioctl::IOCTL_VD_CREATE;
using dravo_ioctl::IOCTL_VD_RESUME;

class DgDriver : public DgMachineTest {};

TEST_F(DgDriver, CreateTurnsStoredFlagsIntoRuntimeFlags) {
  HoldServiceLock hold;
  constexpr std::uint32_t kInit = dvapi::DGF_INIT, kDirty = dvapi::DGF_DIRTY,
                          kResync = dvapi::DGF_RESYNC, kZero = dvapi::DGF_ZERO_INIT;
  // One row gives the stored flags and position, how initialisation is asked for, and the flags,
  // position and state the group must have right after creation. In each row the dirty flag ends
  // up set, even if the stored record was clean.
  struct Case {
    const char* name;
    int mode;
    std::uint32_t stored;
    std::int64_t stored_pos;
    int init_type;
    bool may_dealloc;
    bool refuse_dealloc;
    std::size_t deallocs;
    std::uint32_t flags;
    std::int64_t pos;
    int state;
  };
  // In the first row all four members accept deallocation, so the init flag is dropped, the
  // position becomes -1 and the group is optimal at once. In the second, one refusal keeps the
  // init flag and position 0, though all four commands are still sent. A dirty RAID1 restarts its
  // resync at 0 instead of the stored 500; a dirty RAID0 gets no resync flag.
  const Case cases[] = {
      {"new default RAID5", dvapi::DGM_RAID5, kInit, 0, dvapi::DGIT_DEFAULT, true, false, 4, kDirty,
       -1, dvapi::DGS_OPTIMAL},
      {"a member refuses", dvapi::DGM_RAID5, kInit, 0, dvapi::DGIT_DEFAULT, true, true, 4,
       kInit | kDirty, 0, dvapi::DGS_INIT},
      {"foreground", dvapi::DGM_RAID5, kInit, 0, dvapi::DGIT_FOREGROUND, true, false, 0,
       kInit | kDirty | kZero, 0, dvapi::DGS_INIT},
      {"background", dvapi::DGM_RAID5, kInit, 0, dvapi::DGIT_BACKGROUND, true, false, 0,
       kInit | kDirty, 0, dvapi::DGS_INIT},
      {"dirty RAID1", dvapi::DGM_RAID1, kDirty, 500, dvapi::DGIT_DEFAULT, false, false, 0,
       kDirty | kResync, 0, dvapi::DGS_RESYNC},
      {"dirty RAID0", dvapi::DGM_RAID0, kDirty, 500, dvapi::DGIT_DEFAULT, false, false, 0, kDirty,
       0, dvapi::DGS_OPTIMAL},
      {"clean RAID1 keeps its position", dvapi::DGM_RAID1, 0, 500, dvapi::DGIT_DEFAULT, false,
       false, 0, kDirty, 500, dvapi::DGS_OPTIMAL},
      {"stored with VDs, initialising, dirty", dvapi::DGM_RAID5, kInit | kDirty, 700,
       dvapi::DGIT_DEFAULT, false, false, 0, kInit | kDirty, 0, dvapi::DGS_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command log keeps growing across the rows, so each row counts only what was added since
    // this point.
    const std::size_t before = driver_commands(IOCTL_PCI_NVME_DEALLOC).size();
    // The second deallocation fails while the count of 4 still holds, which shows that a refusal
    // does not stop the commands to the remaining members.
    if (c.refuse_dealloc)
      sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_NVME_DEALLOC", 2,
                                                         plat::ERROR_IO_DEVICE);
    const int n = c.mode == dvapi::DGM_RAID1 || c.mode == dvapi::DGM_RAID0 ? 2 : 4;
    auto dg = create_group(c.mode, nvme_members(n), c.stored, c.init_type, c.may_dealloc, c.stored_pos);
    EXPECT_EQ(driver_commands(IOCTL_PCI_NVME_DEALLOC).size() - before, c.deallocs);
    EXPECT_EQ(dg->flags(), c.flags);
    EXPECT_EQ(dg->sync_pos(), c.pos);
    EXPECT_EQ(dg->state(), c.state);
    // The group goes before the fixture's drive list is cleared, so the next row starts with
    // neither the old group nor the old members.
    dg.reset();
    drives_.clear();
  }
}

TEST_F(DgDriver, StartSendsTheGroupAndARefusalChangesNothing) {
  HoldServiceLock hold;
  auto dg = create_group(dvapi::DGM_RAID5, nvme_members(4), dvapi::DGF_INIT, dvapi::DGIT_DEFAULT, true);
  // Only the first create command fails. The group must keep its optimal state and leave nothing
  // in the driver, so that the same object can be started again below.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_DG_CREATE", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(dg->start_dg(), -5);
  EXPECT_TRUE(log_.has("error DG0: Can not create DG in kernel module: -5"));
  EXPECT_TRUE(sim::storage_driver()->state().groups.empty());
  EXPECT_EQ(dg->state(), dvapi::DGS_OPTIMAL);

  ASSERT_EQ(dg->start_dg(), 0);
  const auto state = sim::storage_driver()->state();
  ASSERT_EQ(state.groups.size(), 1u);
  const auto& group = state.groups[0];
  EXPECT_EQ(group.raid_mode, static_cast<std::uint32_t>(dvapi::DGM_RAID5));
  EXPECT_EQ(group.state_code, 1u);
  EXPECT_EQ(group.size_blocks, dg->total_blocks());
  ASSERT_EQ(group.members.size(), 4u);
  // Members are compared index by index because the driver must receive them in the group's own
  // order, each already online.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(group.members[i].slot, dg->members()[i]->pd_slot());
    EXPECT_EQ(group.members[i].state, dvapi::PDS_ONLINE);
  }
  EXPECT_TRUE(log_.has("info DG0: Start DG0 end (mode RAID5 size " +
                       std::to_string(dg->total_blocks() * 4096) + " bytes)"));
}

// Steps: a RAID5 of members without force kernel memory; one member comes
// back with the driver forcing it; the VD started then tells the driver.
TEST_F(DgDriver, VirtualDriveStartSeesAMemberForcedToKernelMemoryLater) {
  HoldServiceLock hold;
  auto dg = create_group(dvapi::DGM_RAID5, nvme_members(4), dvapi::DGF_INIT, dvapi::DGIT_DEFAULT, true);
  ASSERT_EQ(dg->start_dg(), 0);
  const auto& member = dg->members()[2];
  ASSERT_EQ(member->hot_remove(), 0);
  // The fact is changed while the member is removed, so the hot-plug that follows is what picks it
  // up. The group was already started without it.
  sim::storage_driver()->knobs().set_facts(member->guid(), {.force_dblfwd = 1});
  ASSERT_EQ(member->hot_plug(), 0);
  ASSERT_TRUE(member->force_kmem());
  DravoVirtualDrive* vd = dg->create_vd(vd_config(*dg, 0, 600));
  ASSERT_NE(vd, nullptr);
  ASSERT_EQ(vd->start(), 0);
  const auto sent = driver_commands(IOCTL_VD_CREATE).back().payload;
  VdCreateRequest request{};
  ASSERT_GE(sent.size(), sizeof request);
  std::memcpy(&request, sent.data(), sizeof request);
  // The request field is inverted: 0 means that some member forces kernel memory. The next test,
  // with no such member, expects 1.
  EXPECT_EQ(request.no_forcekmem, 0);
}

TEST_F(DgDriver, VirtualDriveBecomesTheDriversDiskWithItsIdentity) {
  HoldServiceLock hold;
  auto dg = create_group(dvapi::DGM_RAID5, nvme_members(4), dvapi::DGF_INIT, dvapi::DGIT_DEFAULT, true);
  ASSERT_EQ(dg->start_dg(), 0);
  DravoVirtualDrive* vd = dg->create_vd(vd_config(*dg, 0, 600));
  ASSERT_NE(vd, nullptr);

  // A refused create must leave the virtual drive not started, so that the second start below
  // sends the command again and succeeds.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_VD_CREATE", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(vd->start(), -5);
  EXPECT_FALSE(vd->started());
  EXPECT_TRUE(log_.has("error DG0: Can not start VD0: -5"));

  ASSERT_EQ(vd->start(), 0);
  EXPECT_TRUE(vd->started());
  const auto disk = machine().disk("dravo-vd-0-0");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->identity().serial, vd->serial());
  ASSERT_FALSE(disk->identity().designators.empty());
  // The disk's first designator must carry the same EUI-64 bytes as the virtual drive, and its
  // serial must match too.
  const auto eui = vd->get_eui64();
  EXPECT_EQ(disk->identity().designators[0].bytes, std::string(eui.begin(), eui.end()));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(vd->get_dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd->get_dev_path();

  const auto sent = driver_commands(IOCTL_VD_CREATE).back().payload;
  VdCreateRequest request{};
  // The payload is raw bytes: its length is checked first, then it is copied into a request before
  // the fields are read.
  ASSERT_GE(sent.size(), sizeof request);
  std::memcpy(&request, sent.data(), sizeof request);
  EXPECT_EQ(request.size_blocks, 600u);
  EXPECT_EQ(request.dg_ready, 1u);
  // RAID5 over four members leaves three for data, so the field holds 3 - 1 = 2.
  EXPECT_EQ(request.data_drives_minus_one, 2u);
  EXPECT_EQ(request.redundant, 1);
  EXPECT_EQ(request.no_forcekmem, 1);
  // The string is built from an explicit 40 characters, so the model field needs no terminator;
  // the first 20 are the fixed part compared here.
  EXPECT_EQ(std::string(request.model, 40).substr(0, 20), "DRAVO Virtual Drive ");

  // Resume: the ready bit only while the group is optimal (or initialising).
  EXPECT_EQ(vd->resume(), 0);
  // The member's state is changed first and the group then recomputes its own from its members.
  // Without the second call the group would not be known to be degraded before the next resume.
  dg->members()[3]->update_state(-1);
  dg->update_state();
  ASSERT_EQ(dg->state(), dvapi::DGS_DEGRADED);
  EXPECT_EQ(vd->resume(), 0);
  const auto resumes = driver_commands(IOCTL_VD_RESUME);
  ASSERT_EQ(resumes.size(), 2u);
  std::uint64_t word[2];
  std::memcpy(&word[0], resumes[0].payload.data(), 8);
  std::memcpy(&word[1], resumes[1].payload.data(), 8);
  // Ready is bit 32, placed above the key in the first eight payload bytes. The degraded resume
  // also returns 0, so only this word tells the two apart.
  EXPECT_EQ(word[0], vd->key() | (1ull << 32));
  EXPECT_EQ(word[1], vd->key());

  // A failed destroy keeps the drive marked as started and can be retried. After the second stop
  // the disk has left the machine, and an unknown id gives -ENOENT.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_VD_DESTROY", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(dg->stop_vd(0), -5);
  EXPECT_TRUE(vd->started());
  EXPECT_EQ(dg->stop_vd(0), 0);
  EXPECT_FALSE(vd->started());
  EXPECT_FALSE(machine().disk("dravo-vd-0-0"));
  EXPECT_EQ(dg->stop_vd(5), -ENOENT);
}

TEST_F(DgDriver, VirtualDrivesWaitForTheirGroup) {
  HoldServiceLock hold;
  auto dg = create_group(dvapi::DGM_RAID5, nvme_members(4), dvapi::DGF_INIT, dvapi::DGIT_FOREGROUND, true);
  DravoVirtualDrive* vd = dg->create_vd(vd_config(*dg, 0, 64));
  ASSERT_NE(vd, nullptr);
  // Starting returns 0 although nothing is sent while the foreground initialisation is pending, so
  // a caller has to look at started() to know whether the disk exists.
  EXPECT_EQ(vd->start(), 0);
  EXPECT_FALSE(vd->started());
  EXPECT_TRUE(log_.has("info DG0: Skip start VD0 in state init(ZERO)"));
  EXPECT_TRUE(driver_commands(IOCTL_VD_CREATE).empty());
}

TEST_F(DgDriver, MemberListOperations) {
  HoldServiceLock hold;
  auto dg = create_group(dvapi::DGM_RAID1, nvme_members(2), 0, dvapi::DGIT_DEFAULT, false);
  auto spare = nvme_drive(2, -1);
  auto stranger = nvme_drive(3, -1);
  // The drive to be replaced is not a member, so the swap fails with -2 and must leave the list as
  // it was.
  EXPECT_EQ(dg->swap_pd(*stranger, spare), -2);
  EXPECT_EQ(dg->members()[1]->guid(), member_nqn(1));
  EXPECT_EQ(dg->find_pd_by_slot(dg->members()[1]->pd_slot()), dg->members()[1]);

  // This is a copy of the pointer, not a reference to the list entry, because the swap puts the
  // spare into that entry and the old member is needed again below.
  auto old_member = dg->members()[1];
  EXPECT_EQ(dg->swap_pd(*old_member, spare), 0);
  EXPECT_EQ(dg->members()[1], spare);
  EXPECT_EQ(spare->state(), dvapi::PDS_REBUILD);
  EXPECT_EQ(spare->dg_id(), 0);
  EXPECT_EQ(old_member->dg_id(), -1);

  EXPECT_EQ(dg->remove_pd(*spare), 1);
  EXPECT_EQ(dg->members().size(), 1u);
  // The list has one entry left, so index 1 is just past its end; the call must accept that and
  // put the returning drive into rebuild.
  dg->replace_pd_at(old_member, 1);
  EXPECT_EQ(dg->members()[1], old_member);
  EXPECT_EQ(old_member->state(), dvapi::PDS_REBUILD);
  EXPECT_EQ(dg->flush_vwc_pds(), 0);  // the members' caches are off: nothing to flush
}

TEST_F(DgDriver, DeleteRefusesWhileVirtualDrivesRemain) {
  HoldServiceLock hold;
  auto dg = create_group(dvapi::DGM_RAID1, nvme_members(2), 0, dvapi::DGIT_DEFAULT, false);
  ASSERT_NE(dg->create_vd(vd_config(*dg, 0, 64)), nullptr);
  // The call's result is not read here, so refusal is judged by the log line, the two remaining
  // members and the pending slot's nonzero member count.
  dg->delete_dg();
  EXPECT_TRUE(log_.has("error DG0: Deleting DG which contains VD"));
  EXPECT_EQ(dg->members().size(), 2u);
  EXPECT_NE(ipc_->pending_dg_slots[0].member_count, 0);

  ASSERT_EQ(dg->delete_vd(0), 0);
  // With the virtual drive gone the same call goes through: the pending slot's member count drops
  // to 0, and the drive loses its group id and is unconfigured and good again, free for another
  // group.
  dg->delete_dg();
  EXPECT_TRUE(dg->members().empty());
  EXPECT_EQ(ipc_->pending_dg_slots[0].member_count, 0);
  EXPECT_EQ(drives_[0]->dg_id(), -1);
  EXPECT_EQ(drives_[0]->state(), dvapi::PDS_UNCONFIGURED_GOOD);
}

}  // namespace
}  // namespace dg_test
