// The drive group's construction, driver operations, queue pairs, write-cache
// flush and member list.
#include "server/drive/drive_group.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "server/gpu/abi/ipc_page.h"
#include "server/base/task_group.h"
#include "server/base/state_names.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/driver/driver_record_fields.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/store/cc_manager.h"
#include <cerrno>

namespace {

// RAID1 and RAID10 answer 0 like RAID0: their losses are judged by copies, not by a parity count.
int parity_of(int mode) {
  if (mode == dvapi::DGM_RAID5) return 1;
  if (mode == dvapi::DGM_RAID6) return 2;
  return 0;
}

bool any_member(const PhysicalDriveList& members, bool (DravoPhysicalDrive::*test)() const) {
  return std::any_of(members.begin(), members.end(), [&](const auto& m) { return (*m.*test)(); });
}

bool any_media_member(const PhysicalDriveList& members) {
  return std::any_of(members.begin(), members.end(), [](const auto& m) { return m->media_flag(); });
}

// Deallocated members read as zeros: a group whose every member deallocated
// needs no initialisation. A member that is not online answers -2 untouched.
bool dealloc_members(const PhysicalDriveList& members) {
  TaskGroup tasks;
  for (const auto& member : members)
    tasks.Add([member] { return member->state() == dvapi::PDS_ONLINE ? member->dealloc() : -ENOENT; });
  // One failure makes the answer false although other members may already be deallocated; create()
  // then keeps DGF_INIT, so the initialisation is still due.
  return tasks.WaitAll() == 0;
}

void reset_non_nvme_members(const PhysicalDriveList& members) DRAVO_REQUIRES(service_lock) {
  // The caller holds service_lock, and the loan lets the tasks work under that hold. They keep a
  // reference to the loan, so WaitAll must return before it goes out of scope.
  ServiceLockLoan loan;
  TaskGroup tasks;
  for (const auto& member : members) {
    if (member->pd_type() == dvapi::PDT_NVME_PCI) continue;
    tasks.Add([member, &loan] {
      ServiceLockBorrow borrow(loan);
      return member->reset();
    });
  }
  tasks.WaitAll();  // a failed reset hot-removes the member; the state shows it
}

}  // namespace

DravoDriveGroup::DravoDriveGroup(int dg_id, int mode, std::uint64_t total_blocks,
                                 PhysicalDriveList members, IPCPage* ipc, DravoHandlePtr driver,
                                 std::uint32_t flags, std::uint64_t uuid, std::int64_t sync_pos,
                                 int rebuild_speed, DriveServices services)
    : dg_id_(dg_id),
      mode_(mode),
      parity_count_(parity_of(mode)),
      total_blocks_(total_blocks),
      free_blocks_(total_blocks),
      members_(std::move(members)),
      ipc_(ipc),
      driver_(std::move(driver)),
      flags_(flags),
      rebuild_speed_(rebuild_speed),
      sync_pos_(sync_pos),
      uuid_(uuid),
      services_(std::move(services)) {
  // Reserves one block for each data drive, three for a RAID5 of four, so the first virtual drive
  // starts behind them.
  if (has_flag(dvapi::DGF_SKIP_HEAD_STRIPE)) {
    const auto head = static_cast<std::uint64_t>(std::max(data_drive_count(), 0));
    used_blocks_ += head;
    free_blocks_ -= head;
  }
  // Comes last because it derives the first state from the members, flags and services set above
  // and writes the pending slot from it.
  update_gpu_record();
}

bool DravoDriveGroup::kmem_member() const {
  return any_member(members_, &DravoPhysicalDrive::force_kmem);
}

std::shared_ptr<DravoDriveGroup> DravoDriveGroup::create(
    int dg_id, int mode, std::uint64_t total_blocks, PhysicalDriveList members, IPCPage* ipc,
    DravoHandlePtr driver, std::uint32_t stored_flags, std::uint64_t uuid,
    std::int64_t stored_sync_pos, int init_type, int rebuild_speed, bool may_dealloc,
    DriveServices services) {
  // Settles the flags and the synchronisation position before the object exists, since the
  // constructor derives its state from them. The members are deallocated and reset before that
  // too, so a drive lost on the way already shows in the first state.
  spdlog::info("DG{}: Create DG{} start", dg_id, dg_id);
  std::uint32_t flags = stored_flags;
  std::int64_t sync_pos = stored_sync_pos;
  if (!(stored_flags & dvapi::DGF_INCONSISTENT)) {
    // Marks the group as in use; finding the flag already stored means the last use did not end
    // cleanly, and synchronisation starts over from 0. RAID0 has nothing to resynchronise, and a
    // group under initialisation does not get DGF_RESYNC here, because update_state would fail an
    // otherwise optimal parity group that carries both flags.
    flags |= dvapi::DGF_DIRTY;
    if (stored_flags & dvapi::DGF_DIRTY) {  // not stopped cleanly
      sync_pos = 0;
      if (!(flags & dvapi::DGF_INIT) && mode != dvapi::DGM_RAID0) flags |= dvapi::DGF_RESYNC;
    }
  }

  const bool media = any_media_member(members);
  if (flags & dvapi::DGF_INIT) {
    // Deallocation discards the members' contents, so it stands last in the condition and runs
    // only when the rest holds: permission, a position of 0, the default type and no media member.
    if (may_dealloc && sync_pos == 0 && init_type == dvapi::DGIT_DEFAULT && !media &&
        dealloc_members(members)) {
      flags &= ~static_cast<std::uint32_t>(dvapi::DGF_INIT | dvapi::DGF_ZERO_INIT);
      sync_pos = -1;
    }
    if ((flags & dvapi::DGF_INIT) &&
        (init_type == dvapi::DGIT_FOREGROUND || (init_type == dvapi::DGIT_DEFAULT && media)))
      flags |= dvapi::DGF_ZERO_INIT;
  }
  reset_non_nvme_members(members);

  spdlog::info("DG{}: Create DG{} end", dg_id, dg_id);
  return std::make_shared<DravoDriveGroup>(dg_id, mode, total_blocks, std::move(members), ipc,
                                           std::move(driver), flags, uuid, sync_pos,
                                           rebuild_speed, std::move(services));
}

IpcDgSlot& DravoDriveGroup::pending_slot() const { return ipc_->pending_dg_slots[dg_id_]; }

void DravoDriveGroup::member_entries(std::uint32_t (&entries)[32]) const {
  // The slot takes the upper 16 bits and the state the lower: slot 3 in state 2 gives 0x00030002.
  // Entries past the last member are not written, so both callers pass a zeroed request.
  for (std::size_t i = 0; i < members_.size() && i < 32; ++i)
    entries[i] = (static_cast<std::uint32_t>(members_[i]->pd_slot()) << 16) |
                 (static_cast<std::uint32_t>(members_[i]->state()) & 0xFFFF);
}

int DravoDriveGroup::start_dg() {
  spdlog::info("DG{}: Start DG{} start", dg_id_, dg_id_);
  DgCreateRequest request{};
  request.dg_id = static_cast<std::uint32_t>(dg_id_);
  request.size_blocks = total_blocks_;
  request.parity_count = static_cast<std::uint8_t>(parity_count_);
  request.member_count = static_cast<std::uint8_t>(members_.size());
  // The state as last derived, not a fresh one: after a change to the members, update_state has to
  // run before this.
  request.state_code = dg_state_code(static_cast<dvapi::DriveGroupState>(state_));
  request.raid_mode = static_cast<std::uint32_t>(mode_);
  member_entries(request.members);
  const int rc = ioctl_dg_create(*driver_, request);
  if (rc != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id_, rc);
    return rc;
  }
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id_, dg_id_,
               raid_level_name(mode_), total_blocks_ * 4096);
  return 0;
}

int DravoDriveGroup::stop_dg() {
  spdlog::info("DG{}: Stop DG{} start", dg_id_, dg_id_);
  const int rc = ioctl_dg_destroy(*driver_, static_cast<std::uint32_t>(dg_id_));
  if (rc != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", dg_id_);
    return rc;
  }
  spdlog::info("DG{}: Stop DG{} end", dg_id_, dg_id_);
  return 0;
}

int DravoDriveGroup::reset_dg() {
  spdlog::info("DG{}: Reset DG{} start", dg_id_, dg_id_);
  const int rc = ioctl_dg_reset(*driver_, static_cast<std::uint32_t>(dg_id_));
  // Only a negative result is a failure here and in resume_dg, while start_dg and stop_dg take any
  // nonzero one as failure.
  if (rc < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", dg_id_);
    return rc;
  }
  spdlog::info("DG{}: Reset DG{} end", dg_id_, dg_id_);
  return 0;
}

int DravoDriveGroup::resume_dg() {
  spdlog::debug("DG{}: Resume start", dg_id_);
  DgResumeRequest request{};
  request.dg_id = static_cast<std::uint32_t>(dg_id_);
  request.state_code = dg_state_code(static_cast<dvapi::DriveGroupState>(state_));
  request.read_only = has_flag(dvapi::DGF_READONLY) ? 1 : 0;
  member_entries(request.members);
  const int rc = ioctl_dg_resume(*driver_, request);
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume : {}", dg_id_, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume end", dg_id_);
  return 0;
}

void DravoDriveGroup::delete_dg() {
  spdlog::info("DG{}: Delete DG{} start", dg_id_, dg_id_);
  // Refused while virtual drives remain; the method returns nothing, so only the log tells.
  if (!vds_.empty()) {
    spdlog::error("DG{}: Deleting DG which contains VD", dg_id_);
    return;
  }
  for (const auto& member : members_) member->leave_dg();
  members_.clear();
  // Written directly, since a scan of the now empty list finds no lost member and could call the
  // group optimal.
  pending_slot().member_count = 0;
  if (services_.cc) services_.cc->clear_dg_cc_error(static_cast<std::uint32_t>(dg_id_));
  spdlog::info("DG{}: Delete DG{} end", dg_id_, dg_id_);
}

void DravoDriveGroup::init_queue_pairs(const DMASpace& dma, std::set<int>& indices) {
  const DmaBuffer page = dma.dg_page(dg_id_);
  // Cleared before the loop, as each queue pair set up there receives this same page.
  std::memset(page.host, 0, 4096);
  for (int q = 1; q <= kDgCpuQueues; ++q) {
    const int index = dg_queue_pair_index(dg_id_, q);
    init_nvme_qp(host_nvme_qps()[index], static_cast<std::uint16_t>(q), 4, page,
                 dma.dg_sq_ring(dg_id_, q), dma.dg_cq_ring(dg_id_, q), QueuePairKind::Group);
    indices.insert(index);
  }
}

int DravoDriveGroup::flush_vwc_pds() {
  TaskGroup tasks;
  for (const auto& member : members_) {
    if (!pd_state_is_active(member->state())) continue;
    std::uint8_t enabled = 0;
    (void)member->get_vwc(enabled);  // a failed read leaves 0: nothing to flush
    if (enabled != 1) continue;
    spdlog::info("DG{}: flush vwc-on PD{}", dg_id_, member->pd_id());
    tasks.Add([member] { return member->FlushWrites(); });
  }
  // Any member's failure comes back as -1; its own error code is dropped.
  return tasks.WaitAll() == 0 ? 0 : -1;
}

// Matches by guid. The returned index lets replace_pd_at put a new drive in the same place, which
// matters because scan_raid10 pairs members by position.
int DravoDriveGroup::remove_pd(const DravoPhysicalDrive& drive) {
  const auto it = std::find_if(members_.begin(), members_.end(),
                               [&](const auto& m) { return m->guid() == drive.guid(); });
  if (it == members_.end()) return -ENOENT;
  const int index = static_cast<int>(it - members_.begin());
  (*it)->leave_dg();
  members_.erase(it);
  return index;
}

// Inserts rather than overwrites, so the old member must have left through remove_pd first. An
// index past the end appends, and a negative one goes to the front.
void DravoDriveGroup::replace_pd_at(const std::shared_ptr<DravoPhysicalDrive>& drive, int index) {
  drive->join_dg(dg_id_, true);
  (void)drive->reset();  // a failed reset hot-removes the drive, which its state then shows
  members_.insert(members_.begin() + std::clamp<std::ptrdiff_t>(index, 0, members_.size()), drive);
}

// Keeps the position and the member count, and does not reset the new drive as replace_pd_at does.
// old_drive may be the very object the list holds, so it must not be used after the assignment,
// which can drop the last reference to it.
int DravoDriveGroup::swap_pd(const DravoPhysicalDrive& old_drive,
                             const std::shared_ptr<DravoPhysicalDrive>& new_drive) {
  const auto it = std::find_if(members_.begin(), members_.end(),
                               [&](const auto& m) { return m->guid() == old_drive.guid(); });
  if (it == members_.end()) return -ENOENT;
  new_drive->join_dg(dg_id_, true);
  (*it)->leave_dg();
  *it = new_drive;
  return 0;
}

std::shared_ptr<DravoPhysicalDrive> DravoDriveGroup::find_pd_by_slot(int pd_slot) const {
  for (const auto& member : members_)
    if (member->pd_slot() == pd_slot) return member;
  return {};
}
