// Drive groups and virtual drives: a group's CPU queues live from its
// creation to its destruction; a started virtual drive is a disk of the
// machine from IOCTL_VD_CREATE to IOCTL_VD_DESTROY (or its group's end).
#include <cstring>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/little_endian.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/driver/vd_disk.h"
#include "platform/sim/machine/machine.h"

namespace sim {
namespace {

using namespace driver;
using plat::DWORD;

// Limit on the drive number within a group: vd_create refuses an id of 8 or more.
constexpr std::uint32_t kVdsPerGroup = 8;
constexpr std::uint16_t kNoSlot = 0xFFFF;

// An entry passes with a slot below kPdSlots or with kNoSlot, so a group may have members that
// point at no slot. An empty list passes too, which is why dg_create tests the member count
// itself.
bool members_valid(const std::vector<MemberEntry>& members) {
  for (const MemberEntry& m : members)
    if (m.slot != kNoSlot && m.slot >= kPdSlots) return false;
  return true;
}

}  // namespace

// Both callers release mutex_ before calling this. A drive is disconnected before its disk leaves
// the machine, and also when the machine is already gone and has no disk to remove.
void StorageDriver::remove_vd_disks(const std::vector<std::shared_ptr<VirtualDrive>>& vds) {
  const auto machine = machine_.lock();
  for (const auto& vd : vds) {
    vd->disconnect();
    if (machine) machine->remove_disk(vd_disk_id(vd->record().dg_id, vd->record().vd_id));
  }
}

// The id indexes groups_ unchecked, so the caller must have tested it against kDgSlots. An empty
// slot is no error, so callers need not know whether a group is there.
void StorageDriver::drop_group(std::uint32_t dg_id) {
  std::unique_ptr<DriveGroup> group;
  {
    AnnotatedLock lock(mutex_);
    // Moving the pointer out empties the slot in one step: later commands find no group, and the
    // slow teardown runs without the lock.
    group = std::move(groups_[dg_id]);
  }
  if (!group) return;
  std::vector<std::shared_ptr<VirtualDrive>> vds;
  for (auto& [id, vd] : group->vds) vds.push_back(vd);
  remove_vd_disks(vds);
  group->queues->restart();
}

IoResult StorageDriver::dg_create(const DriverFrame& f) {
  DgCreateRecord record;
  if (const DWORD e = decode_dg_create(f.payload, f.payload_length, &record)) return {e, 0};
  if (record.dg_id >= kDgSlots || record.raid_mode < 1 || record.raid_mode > 5 || record.member_count == 0 ||
      record.size_blocks == 0 || !members_valid(record.members))
    return {plat::ERROR_INVALID_PARAMETER, 0};
  // Done before the old group is dropped, so a failure to get memory leaves that group in place.
  if (const DWORD e = ensure_memory()) return {e, 0};
  // A group the driver still holds under that id (a server that started
  // again in this process) is replaced, its virtual drives with it.
  drop_group(record.dg_id);
  // The group is built without the lock and put into groups_ only when complete, so other commands
  // can't see half of it.
  auto group = std::make_unique<DriveGroup>();
  group->state_code = record.state_code;
  group->members = record.members;
  group->queues =
      std::make_shared<GroupQueues>(static_cast<int>(record.dg_id), dma_, knobs_.cpu_count(), counters_);
  // The move comes after the last use of record; the id is then read from the group's own copy.
  group->created = std::move(record);
  AnnotatedLock lock(mutex_);
  groups_[group->created.dg_id] = std::move(group);
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::dg_destroy(const DriverFrame& f) {
  std::uint32_t dg_id = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &dg_id)) return {e, 0};
  {
    AnnotatedLock lock(mutex_);
    if (dg_id >= kDgSlots || !groups_[dg_id]) return {plat::ERROR_FILE_NOT_FOUND, 0};
  }
  // The lock was released after the check, so another command may have dropped the group
  // meanwhile; drop_group then finds nothing and returns.
  drop_group(dg_id);
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::dg_reset(const DriverFrame& f) {
  std::uint32_t dg_id = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &dg_id)) return {e, 0};
  std::shared_ptr<GroupQueues> queues;
  {
    AnnotatedLock lock(mutex_);
    if (dg_id >= kDgSlots || !groups_[dg_id]) return {plat::ERROR_FILE_NOT_FOUND, 0};
    // The shared pointer keeps the queues alive if the group is destroyed between the unlock and
    // the restart.
    queues = groups_[dg_id]->queues;
  }
  queues->restart();
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::dg_resume(const DriverFrame& f) {
  DgResumeRecord record;
  if (const DWORD e = decode_dg_resume(f.payload, f.payload_length, &record)) return {e, 0};
  AnnotatedLock lock(mutex_);
  if (record.dg_id >= kDgSlots || !groups_[record.dg_id]) return {plat::ERROR_FILE_NOT_FOUND, 0};
  DriveGroup& g = *groups_[record.dg_id];
  // The record has no count: the group keeps its member count.
  const std::vector<MemberEntry> members(record.members.begin(), record.members.begin() + g.members.size());
  if (!members_valid(members)) return {plat::ERROR_INVALID_PARAMETER, 0};
  // The members were checked before the first assignment, so a refused resume leaves the group as
  // it was.
  g.state_code = record.state_code;
  g.read_only = record.read_only;
  g.members = members;
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::vd_create(const DriverFrame& f, const IoctlRequest& r) {
  VdCreateRecord record;
  if (const DWORD e = decode_vd_create(f.payload, f.payload_length, &record)) return {e, 0};
  // Tested before anything is created, so a short reply buffer leaves no drive behind.
  if (!r.out || r.out_size < kVdCreateSize) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  if (record.vd_id >= kVdsPerGroup || record.nqn.empty() || record.size_blocks == 0)
    return {plat::ERROR_INVALID_PARAMETER, 0};
  std::shared_ptr<VirtualDrive> vd;
  {
    AnnotatedLock lock(mutex_);
    if (record.dg_id >= kDgSlots || !groups_[record.dg_id]) return {plat::ERROR_FILE_NOT_FOUND, 0};
    DriveGroup& g = *groups_[record.dg_id];
    const std::uint64_t total = g.created.size_blocks;
    // The size is compared with what is left after the offset, because offset plus size could
    // wrap. With a total of 1000 and an offset of 900, a size of 100 passes and 101 is refused.
    if (record.offset_blocks > total || record.size_blocks > total - record.offset_blocks)
      return {plat::ERROR_INVALID_PARAMETER, 0};
    if (g.vds.count(record.vd_id)) return {plat::ERROR_ALREADY_EXISTS, 0};
    vd = std::make_shared<VirtualDrive>(record, g.queues, *pages_, knobs_, events_);
    g.vds[record.vd_id] = vd;
  }
  const auto machine = machine_.lock();
  // The disk is added without mutex_. If that fails the drive is taken out of the group again,
  // after a fresh look at the slot, since the group may have been dropped in between.
  if (!machine || machine->add_disk(make_vd_disk(vd, weak_from_this())) < 0) {
    AnnotatedLock lock(mutex_);
    if (groups_[record.dg_id]) groups_[record.dg_id]->vds.erase(record.vd_id);
    return {plat::ERROR_GEN_FAILURE, 0};
  }
  // Sent and returned: the reply is the request as it came.
  if (r.out != f.payload) std::memcpy(r.out, f.payload, kVdCreateSize);
  return {plat::ERROR_SUCCESS, kVdCreateSize};
}

IoResult StorageDriver::vd_destroy(const DriverFrame& f) {
  std::uint32_t key = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &key)) return {e, 0};
  // The key holds the group in its high half and the drive in its low half: 0x00030002 is drive 2
  // of group 3.
  const std::uint32_t dg_id = key >> 16, vd_id = key & 0xFFFF;
  std::shared_ptr<VirtualDrive> vd;
  {
    AnnotatedLock lock(mutex_);
    if (dg_id >= kDgSlots || !groups_[dg_id]) return {plat::ERROR_FILE_NOT_FOUND, 0};
    auto& vds = groups_[dg_id]->vds;
    const auto it = vds.find(vd_id);
    if (it == vds.end()) return {plat::ERROR_FILE_NOT_FOUND, 0};
    vd = it->second;
    // Once erased here the drive can't be found by a second destroy, and the local vd keeps it
    // alive for the disk's removal.
    vds.erase(it);
  }
  remove_vd_disks({vd});
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::vd_resume(const DriverFrame& f) {
  std::uint64_t word = 0;
  if (const DWORD e = decode_u64(f.payload, f.payload_length, &word)) return {e, 0};
  // The low 32 bits are the same key as in vd_destroy, and bit 32 is the new ready state:
  // 0x100030002 makes drive 2 of group 3 ready.
  const std::uint32_t key = static_cast<std::uint32_t>(word);
  const auto vd = virtual_drive(key >> 16, key & 0xFFFF);
  if (!vd) return {plat::ERROR_FILE_NOT_FOUND, 0};
  vd->set_ready((word >> 32) & 1);
  return {plat::ERROR_SUCCESS, 0};
}

}  // namespace sim
