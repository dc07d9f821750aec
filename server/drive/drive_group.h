// DravoDriveGroup: the runtime object of one configured drive group (DG), a
// RAID set of physical drives that the GPU serves as one device.
//
// It owns the group's virtual drives (placed back to back in id order), keeps
// the block accounting that places them, derives the group's state from its
// members and flags, writes the group's pending slot of the GPU control page,
// and tells the storage driver about the group (create, destroy, reset, resume):
//
//   auto dg = DravoDriveGroup::create(0, dvapi::DGM_RAID5, blocks, members, ipc, driver,
//                                     stored_flags, uuid, stored_sync_pos,
//                                     dvapi::DGIT_DEFAULT, dvapi::RBS_NORMAL, true, services);
//   if (dg->start_dg() == 0) dg->create_vd(vd_config)->start();
//
// Thread-safety: no lock of its own. Management operations and the worker call
// it under the service mutex, the GPU thread under the GPU mutex while the
// kernels are stopped; the methods that change the group require
// `service_lock`. The deallocation, reset and flush tasks each touch one
// member only, and the calling thread waits for all of them (the reset tasks
// borrow its lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dravoapi_private.pb.h"
#include "server/drive/drive_services.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/hw/driver/driver_channel.h"
#include "server/base/service_lock.h"

class DMASpace;
struct IPCPage;
struct IpcDgSlot;

using PhysicalDriveList = std::vector<std::shared_ptr<DravoPhysicalDrive>>;

inline constexpr int kNoDataDriveCount = -1;

class DravoDriveGroup {
 public:
  DravoDriveGroup(int dg_id, int mode, std::uint64_t total_blocks, PhysicalDriveList members,
                  IPCPage* ipc, DravoHandlePtr driver, std::uint32_t flags, std::uint64_t uuid,
                  std::int64_t sync_pos, int rebuild_speed, DriveServices services);
  DravoDriveGroup(const DravoDriveGroup&) = delete;
  DravoDriveGroup& operator=(const DravoDriveGroup&) = delete;

  // Turns the stored flags and sync position into runtime ones and builds the
  // group. Members are deallocated only when `may_dealloc` (a new group, or a
  // stored one without virtual drives): a group that stopped uncleanly during
  // a background initialisation holds data written since.
  static std::shared_ptr<DravoDriveGroup> create(int dg_id, int mode, std::uint64_t total_blocks,
                                                 PhysicalDriveList members, IPCPage* ipc,
                                                 DravoHandlePtr driver, std::uint32_t stored_flags,
                                                 std::uint64_t uuid, std::int64_t stored_sync_pos,
                                                 int init_type, int rebuild_speed,
                                                 bool may_dealloc, DriveServices services)
      DRAVO_REQUIRES(service_lock);

  // The storage driver's view of the group: 0, or the driver's result after logging.
  [[nodiscard]] int start_dg() DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int stop_dg() DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int reset_dg() DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int resume_dg() DRAVO_REQUIRES(service_lock);
  // Leaves the members and deactivates the pending slot; refused (logged,
  // nothing changed) while virtual drives remain. The caller tells the driver.
  void delete_dg() DRAVO_REQUIRES(service_lock);
  // Sets up the group's 128 CPU queue pairs and adds their table indices.
  void init_queue_pairs(const DMASpace& dma, std::set<int>& indices) DRAVO_REQUIRES(service_lock);
  // Flushes every active member whose volatile write cache is on: 0, or -1.
  [[nodiscard]] int flush_vwc_pds() DRAVO_REQUIRES(service_lock);

  // Member list operations of drive replacement and hot-spare swaps.
  // The former index, or -2.
  [[nodiscard]] int remove_pd(const DravoPhysicalDrive& drive) DRAVO_REQUIRES(service_lock);
  void replace_pd_at(const std::shared_ptr<DravoPhysicalDrive>& drive, int index)
      DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int swap_pd(const DravoPhysicalDrive& old_drive,
                            const std::shared_ptr<DravoPhysicalDrive>& new_drive)
      DRAVO_REQUIRES(service_lock);
  std::shared_ptr<DravoPhysicalDrive> find_pd_by_slot(int pd_slot) const;

  // State and GPU record.
  int update_state() DRAVO_REQUIRES(service_lock);
  void update_gpu_record() DRAVO_REQUIRES(service_lock);
  void finish_sync() DRAVO_REQUIRES(service_lock);
  // True when the GPU record must be refreshed.
  bool set_rebuild_speed(int speed) DRAVO_REQUIRES(service_lock);
  int data_drive_count() const;       // kNoDataDriveCount for an unknown mode
  std::uint64_t member_sectors() const;
  std::uint64_t sync_sectors() const;
  std::uint64_t align_vd_blocks(std::uint64_t bytes) const;

  // Virtual drives.
  DravoVirtualDrive* create_vd(const dvapi::VirtualDriveConfig& config)
      DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int delete_vd(int vd_id) DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int stop_vd(int vd_id) DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int check_vd(int vd_id) DRAVO_REQUIRES(service_lock);
  DravoVirtualDrive* find_vd(int vd_id);
  DravoVirtualDrive* find_vd_by_block(std::uint64_t block);
  // The serial a new virtual drive of this group gets (FNV-1a 64 of mode, member GUIDs, id, size).
  std::string make_vd_serial(int vd_id, std::uint64_t block_count) const;

  int dg_id() const { return dg_id_; }
  int mode() const { return mode_; }
  int parity_count() const { return parity_count_; }
  std::uint64_t total_blocks() const { return total_blocks_; }
  std::uint64_t free_blocks() const { return free_blocks_; }
  std::uint64_t used_blocks() const { return used_blocks_; }
  int vd_high_mark() const { return vd_high_mark_; }
  int state() const { return state_; }
  const PhysicalDriveList& members() const { return members_; }
  std::map<int, DravoVirtualDrive>& vds() { return vds_; }
  const DravoHandlePtr& driver() const { return driver_; }
  std::uint32_t flags() const { return flags_; }
  void set_flags(std::uint32_t flags) DRAVO_REQUIRES(service_lock) { flags_ = flags; }
  int rebuild_speed() const { return rebuild_speed_; }
  std::int64_t sync_pos() const { return sync_pos_; }
  void set_sync_pos(std::int64_t position) DRAVO_REQUIRES(service_lock) { sync_pos_ = position; }
  bool sync_pinned() const { return sync_pinned_; }
  void pin_sync() DRAVO_REQUIRES(service_lock) { sync_pinned_ = true; }
  // Whether a member has force kernel memory set, as the members are now: a
  // member's flag comes from the driver's reply when it is brought up, which
  // may be after the group was built (a drive missing then, a replacement).
  bool kmem_member() const;
  std::uint64_t uuid() const { return uuid_; }

 private:
  IpcDgSlot& pending_slot() const;
  // (PD slot << 16) | state of every member, as the driver's group records take them.
  void member_entries(std::uint32_t (&entries)[32]) const;
  bool has_flag(std::uint32_t flag) const { return (flags_ & flag) != 0; }

  const int dg_id_;
  const int mode_;
  const int parity_count_;
  const std::uint64_t total_blocks_;
  std::uint64_t free_blocks_;
  std::uint64_t used_blocks_ = 0;
  int vd_high_mark_ = -1;
  int state_ = 0;
  PhysicalDriveList members_;
  std::map<int, DravoVirtualDrive> vds_;
  IPCPage* const ipc_;  // not owned
  const DravoHandlePtr driver_;
  std::uint32_t flags_;
  int rebuild_speed_;
  std::int64_t sync_pos_;
  bool sync_pinned_ = false;
  const std::uint64_t uuid_;
  const DriveServices services_;
};

// The service's drive groups by id.
using DriveGroupMap = std::map<int, std::shared_ptr<DravoDriveGroup>>;
