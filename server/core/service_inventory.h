// ServiceInventory: the service's drives, groups, spares and record, the
// stripe-cache pairs over the groups' VDs and the VDs' first-arrival wishes,
// in one object. The steps are handed the inventory, not its maps: they read
// the maps and the record through its const accessors and change them only
// through its named operations, which keep the record and the maps in step:
// the entries (Record..., Add...Entry, Remove...Entry), the drives (EnterPd,
// EnterStoredPd, RemovePd, ReleasePds), the groups (EnterDg, DropDg,
// DropGroups, DropGroupsAndSpares), the spares (LoadSpares, AssignSpare,
// DropSpare), the stripe-cache pairs (PairStripeCache, UnpairStripeCache)
// and the arrival wishes (Wish...OnArrival, Take...OnArrival). A drive, group
// or VD object itself still changes through its own methods.
//
//   ServiceInventory inventory(config);
//   inventory.EnterPd(entry, drive);       // a created drive: its entry and the map's
//   drive->set_flags(flags);
//   inventory.RecordPd(*drive);            // its entry follows its state
//   inventory.drives().find(guid);         // read-only, under the service lock
//
// mutable_config() is for what no operation here names: the save and the
// LED, SED-key and consistency-check settings.
//
// Thread-safety: all of it is guarded by `service_lock`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive_map.h"

class ServiceInventory {
 public:
  using StripeCacheMap = std::map<int, DravoVirtualDrive*>;

  explicit ServiceInventory(std::shared_ptr<dvapi::DravoConfig> config)
      : config_(std::move(config)), hotspares_(config_) {}
  ServiceInventory(const ServiceInventory&) = delete;
  ServiceInventory& operator=(const ServiceInventory&) = delete;

  const dvapi::DravoConfig& config() const DRAVO_REQUIRES(service_lock) { return *config_; }
  const PhysicalDriveMap& drives() const DRAVO_REQUIRES(service_lock) { return drives_; }
  const DriveGroupMap& groups() const DRAVO_REQUIRES(service_lock) { return groups_; }
  const HotspareManager& hotspares() const DRAVO_REQUIRES(service_lock) { return hotspares_; }
  // By stripe_cache_key: cache VD -> the VD using it, and user VD -> its cache VD.
  const StripeCacheMap& stripe_cache_users() const DRAVO_REQUIRES(service_lock) {
    return stripe_cache_users_;
  }
  const StripeCacheMap& stripe_caches() const DRAVO_REQUIRES(service_lock) { return stripe_caches_; }
  // First-arrival wishes by stripe_cache_key, in memory only: set by CreateVD,
  // read and cleared by the disk-arrival handling.
  const std::set<int>& clean_on_arrival() const DRAVO_REQUIRES(service_lock) {
    return clean_on_arrival_;
  }
  const std::set<int>& write_cache_on_arrival() const DRAVO_REQUIRES(service_lock) {
    return write_cache_on_arrival_;
  }
  // The record where no operation below names the change: the save
  // (ConfigCommit) and the LED, SED-key and consistency-check settings
  // (ConfigEdit, ConfigDelete, and the start, which also sets the drive
  // entries' SED working copies).
  dvapi::DravoConfig& mutable_config() DRAVO_REQUIRES(service_lock) { return *config_; }

  // The entry of a drive, group or VD follows its object's state (a group's
  // members' entries with it), as config_records.h's config_update_pd, _dg
  // and _vd write them.
  void RecordPd(const DravoPhysicalDrive& drive) DRAVO_REQUIRES(service_lock);
  void RecordDg(const DravoDriveGroup& dg) DRAVO_REQUIRES(service_lock);
  void RecordVd(const DravoVirtualDrive& vd) DRAVO_REQUIRES(service_lock);
  // An entry is added before its object is made from it (config_add_pd, _dg
  // and _vd, with their results) and removed when the object is not made or goes.
  int AddPdEntry(const std::string& guid, int pd_type, std::uint32_t flags, int pd_id,
                 std::uint32_t timeout_ms, std::uint64_t restricted_nr_sects, std::uint64_t uuid)
      DRAVO_REQUIRES(service_lock);
  dvapi::DriveGroupConfig AddDgEntry(int mode, int init_type,
                                     const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members)
      DRAVO_REQUIRES(service_lock);
  std::optional<dvapi::VirtualDriveConfig> AddVdEntry(const DravoDriveGroup& dg,
                                                      std::uint64_t block_offset,
                                                      std::uint64_t block_num)
      DRAVO_REQUIRES(service_lock);
  void RemovePdEntry(int pd_id) DRAVO_REQUIRES(service_lock);
  void RemoveDgEntry(int dg_id) DRAVO_REQUIRES(service_lock);
  void RemoveVdEntry(int dg_id, int vd_id) DRAVO_REQUIRES(service_lock);

  // A drive made from `entry` enters the record (its entry, and an NVMe
  // drive's slot) and the map, under the entry's GUID.
  void EnterPd(const dvapi::PhysicalDriveConfig& entry, std::shared_ptr<DravoPhysicalDrive> drive)
      DRAVO_REQUIRES(service_lock);
  // A drive made from its entry in the record enters the map under its GUID
  // (a drive there already stays); the caller records its state once it is placed.
  void EnterStoredPd(std::shared_ptr<DravoPhysicalDrive> drive) DRAVO_REQUIRES(service_lock);
  // A deleted drive leaves the record and the map; the caller keeps `drive`.
  void RemovePd(int pd_id, const std::string& guid) DRAVO_REQUIRES(service_lock);
  // The stop and a failed start: the map empties, each drive dropped on a
  // task of its own (a drive nothing else holds is torn down there).
  void ReleasePds() DRAVO_REQUIRES(service_lock);

  // A started group whose entry is recorded enters the map under its id.
  void EnterDg(std::shared_ptr<DravoDriveGroup> dg) DRAVO_REQUIRES(service_lock);
  // A deleted group leaves: the spares forget it (saved), it is deleted (its
  // members leave it), it leaves the map, its former members' entries follow
  // and its own entry goes. The caller holds `dg`; answers the former members.
  PhysicalDriveList DropDg(DravoDriveGroup& dg) DRAVO_REQUIRES(service_lock);
  // The pairs go first (they point into the groups' VDs), then the groups.
  void DropGroups() DRAVO_REQUIRES(service_lock);
  // The stop: DropGroups, and the spares start over, dropping their drive references.
  void DropGroupsAndSpares() DRAVO_REQUIRES(service_lock);

  // The start: the spares the record lists, over the drives in the map.
  void LoadSpares() DRAVO_REQUIRES(service_lock);
  // The drive stands by for exactly `dg_ids` (-1: every group; none: flagged
  // for no group), and the record's spare list is saved anew.
  void AssignSpare(const std::shared_ptr<DravoPhysicalDrive>& drive, const std::set<int>& dg_ids)
      DRAVO_REQUIRES(service_lock);
  // The drive stands by no more (if it did), and the spare list is saved anew.
  void DropSpare(const std::string& guid) DRAVO_REQUIRES(service_lock);

  // Each VD names the other and both maps hold the pair.
  void PairStripeCache(DravoVirtualDrive& user, DravoVirtualDrive& cache)
      DRAVO_REQUIRES(service_lock);
  // `user` has an attached cache; afterwards neither VD names the other and
  // neither map holds the pair.
  void UnpairStripeCache(DravoVirtualDrive& user) DRAVO_REQUIRES(service_lock);

  // A wish is kept until the VD's disk arrives (Take..., true when it was
  // wished) or the wish is taken back.
  void WishCleanOnArrival(int key) DRAVO_REQUIRES(service_lock);
  void WishWriteCacheOnArrival(int key) DRAVO_REQUIRES(service_lock);
  bool TakeCleanOnArrival(int key) DRAVO_REQUIRES(service_lock);
  bool TakeWriteCacheOnArrival(int key) DRAVO_REQUIRES(service_lock);

 private:
  friend struct DravoServiceTestAccess;  // the tests set the maps and the record up
  friend struct ServiceTestAccess;       // the tests take a group out of the map

  const std::shared_ptr<dvapi::DravoConfig> config_ DRAVO_GUARDED_BY(service_lock);
  PhysicalDriveMap drives_ DRAVO_GUARDED_BY(service_lock);
  DriveGroupMap groups_ DRAVO_GUARDED_BY(service_lock);
  HotspareManager hotspares_ DRAVO_GUARDED_BY(service_lock);
  StripeCacheMap stripe_cache_users_ DRAVO_GUARDED_BY(service_lock);
  StripeCacheMap stripe_caches_ DRAVO_GUARDED_BY(service_lock);
  std::set<int> clean_on_arrival_ DRAVO_GUARDED_BY(service_lock);
  std::set<int> write_cache_on_arrival_ DRAVO_GUARDED_BY(service_lock);
};
