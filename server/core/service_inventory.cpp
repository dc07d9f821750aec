/*
 * Carries each change to a drive, group, spare or stripe-cache pair into the maps and, where there
 * is an entry for it, the configuration record. Entry changes go to the config_records functions,
 * spare changes to the hotspare manager. The drive and group maps share ownership of their
 * objects, while the stripe-cache maps hold plain pointers into the groups' VDs. Nothing here
 * takes the lock: the caller holds service_lock throughout.
 */
#include "server/core/service_inventory.h"

#include <utility>

#include "server/base/task_group.h"
#include "server/core/config_records.h"
#include "server/core/stripe_cache_key.h"

void ServiceInventory::RecordPd(const DravoPhysicalDrive& drive) { config_update_pd(*config_, drive); }

void ServiceInventory::RecordDg(const DravoDriveGroup& dg) { config_update_dg(*config_, dg); }

void ServiceInventory::RecordVd(const DravoVirtualDrive& vd) { config_update_vd(*config_, vd); }

int ServiceInventory::AddPdEntry(const std::string& guid, int pd_type, std::uint32_t flags, int pd_id,
                                 std::uint32_t timeout_ms, std::uint64_t restricted_nr_sects,
                                 std::uint64_t uuid) {
  return config_add_pd(*config_, guid, pd_type, flags, pd_id, timeout_ms, restricted_nr_sects, uuid);
}

dvapi::DriveGroupConfig ServiceInventory::AddDgEntry(
    int mode, int init_type, const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members) {
  return config_add_dg(*config_, mode, init_type, members);
}

std::optional<dvapi::VirtualDriveConfig> ServiceInventory::AddVdEntry(const DravoDriveGroup& dg,
                                                                      std::uint64_t block_offset,
                                                                      std::uint64_t block_num) {
  return config_add_vd(*config_, dg, block_offset, block_num);
}

void ServiceInventory::RemovePdEntry(int pd_id) { config_remove_pd(*config_, pd_id); }

void ServiceInventory::RemoveDgEntry(int dg_id) { config_remove_dg(*config_, dg_id); }

void ServiceInventory::RemoveVdEntry(int dg_id, int vd_id) { config_remove_vd(*config_, dg_id, vd_id); }

void ServiceInventory::EnterPd(const dvapi::PhysicalDriveConfig& entry,
                               std::shared_ptr<DravoPhysicalDrive> drive) {
  // Both record updates read the drive, so they come before the move below empties the pointer.
  RecordPd(*drive);
  if (entry.pd_type() == dvapi::PDT_NVME_PCI) config_update_pd_slot(*config_, *drive);
  drives_.emplace(entry.guid(), std::move(drive));
}

void ServiceInventory::EnterStoredPd(std::shared_ptr<DravoPhysicalDrive> drive) {
  const std::string guid = drive->guid();
  drives_.emplace(guid, std::move(drive));
}

void ServiceInventory::RemovePd(int pd_id, const std::string& guid) {
  RemovePdEntry(pd_id);
  drives_.erase(guid);
}

void ServiceInventory::ReleasePds() {
  TaskGroup tasks;
  while (!drives_.empty()) {
    // Extracting the node lets the map's reference move into the task, so the map is already empty
    // while drives may still be going down.
    auto node = drives_.extract(drives_.begin());
    tasks.Add([drive = std::move(node.mapped())]() mutable {
      drive.reset();
      return 0;
    });
  }
  tasks.WaitAll();
}

void ServiceInventory::EnterDg(std::shared_ptr<DravoDriveGroup> dg) {
  const int dg_id = dg->dg_id();
  groups_.emplace(dg_id, std::move(dg));
}

PhysicalDriveList ServiceInventory::DropDg(DravoDriveGroup& dg) {
  const int dg_id = dg.dg_id();
  // A copy, since delete_dg() takes the members out of the group and their entries are still to be
  // rewritten.
  PhysicalDriveList former = dg.members();
  hotspares_.remove_dg(dg_id);
  hotspares_.save();
  dg.delete_dg();
  groups_.erase(dg_id);
  // After delete_dg(), so that the entries show the drives without their group.
  for (const auto& member : former) RecordPd(*member);
  RemoveDgEntry(dg_id);
  return former;
}

void ServiceInventory::DropGroups() {
  stripe_cache_users_.clear();
  stripe_caches_.clear();
  groups_.clear();
}

void ServiceInventory::DropGroupsAndSpares() {
  DropGroups();
  hotspares_ = HotspareManager{config_};
}

void ServiceInventory::LoadSpares() { hotspares_.load(drives_); }

void ServiceInventory::AssignSpare(const std::shared_ptr<DravoPhysicalDrive>& drive,
                                   const std::set<int>& dg_ids) {
  // Clears the earlier assignment first: a spare for groups 1 and 2 that is reassigned to 3 stands
  // by for 3 alone.
  hotspares_.remove_pd(drive->guid());
  hotspares_.add(drive, dg_ids);
  hotspares_.save();
}

void ServiceInventory::DropSpare(const std::string& guid) {
  hotspares_.remove_pd(guid);
  hotspares_.save();
}

void ServiceInventory::PairStripeCache(DravoVirtualDrive& user, DravoVirtualDrive& cache) {
  user.set_attached_cache(&cache);
  cache.set_cached_vd(&user);
  // Each map is keyed by one VD and points to the other: with user DG0/VD1 and cache DG2/VD0, the
  // key of (2, 0) leads to the user and the key of (0, 1) to the cache.
  stripe_cache_users_[stripe_cache_key(cache.dg_id(), cache.vd_id())] = &user;
  stripe_caches_[stripe_cache_key(user.dg_id(), user.vd_id())] = &cache;
}

void ServiceInventory::UnpairStripeCache(DravoVirtualDrive& user) {
  // Read before the link is cleared, as the steps below reach the cache VD through it; it must not
  // be null.
  DravoVirtualDrive* cache = user.attached_cache();
  user.set_attached_cache(nullptr);
  stripe_caches_.erase(stripe_cache_key(user.dg_id(), user.vd_id()));
  cache->set_cached_vd(nullptr);
  stripe_cache_users_.erase(stripe_cache_key(cache->dg_id(), cache->vd_id()));
}

void ServiceInventory::WishCleanOnArrival(int key) { clean_on_arrival_.insert(key); }

void ServiceInventory::WishWriteCacheOnArrival(int key) { write_cache_on_arrival_.insert(key); }

// erase() counts what it removed, so asking also clears the wish: a second call for the same key
// answers false.
bool ServiceInventory::TakeCleanOnArrival(int key) { return clean_on_arrival_.erase(key) != 0; }

bool ServiceInventory::TakeWriteCacheOnArrival(int key) { return write_cache_on_arrival_.erase(key) != 0; }
