// HotspareManager: which physical drives stand by as hot spares, and for which
// drive groups. A spare is dedicated to one or more groups, or global (group
// id -1), serving every group that has no dedicated spare of its own.
//
//   HotspareManager hotspares(config);           // the service's record
//   hotspares.add(drive, {-1});                  // a global spare
//   hotspares.save();                            // into config->hotspares
//   ... commit the configuration ...
//   std::set<std::string> candidates;
//   if (hotspares.find_candidates(dg_id, member_sects, candidates) == 0) ... *candidates.begin() ...
//
// Invariant: a GUID is a key of spare_pds exactly when it is a key of
// spare_dgs, and it is in dg_spares[d] exactly when d is in spare_dgs[GUID].
// A dg_spares entry may hold an empty set; it stays (and is saved) until its
// group is removed. Every drive held carries PDF_HOTSPARE; each flag change is
// followed by the drive's update_state(0).
//
// Thread-safety: no lock of its own; every caller holds the service mutex, and
// the methods that change the assignments require `service_lock`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "dravoapi_private.pb.h"
#include "server/drive/physical_drive_map.h"
#include "server/base/service_lock.h"

class DravoPhysicalDrive;

class HotspareManager {
 public:
  // Over `config`, the record the spares are loaded from and saved into.
  explicit HotspareManager(std::shared_ptr<dvapi::DravoConfig> config) : config_(std::move(config)) {}

  // Adds the assignments of the record; the maps are not cleared first.
  void load(const PhysicalDriveMap& drives) DRAVO_REQUIRES(service_lock);
  // Rewrites the record's hotspares from dg_spares; the caller commits.
  void save() DRAVO_REQUIRES(service_lock);
  // Adds to the drive's assignments (an empty set flags it without serving any group).
  void add(const std::shared_ptr<DravoPhysicalDrive>& drive, const std::set<int>& dg_ids)
      DRAVO_REQUIRES(service_lock);
  void remove_pd(const std::string& guid) DRAVO_REQUIRES(service_lock);
  void remove_dg(int dg_id) DRAVO_REQUIRES(service_lock);
  // 0 with the groups the spare serves, or -2 when the GUID is no spare (`dg_ids` untouched).
  int get_dgs(const std::string& guid, std::set<int>& dg_ids) const;
  // The spares that can replace a member of `required_sects` sectors: the group's
  // own pool when it holds any, else the global one. 0, or -2 when none can.
  int find_candidates(int dg_id, std::uint64_t required_sects, std::set<std::string>& guids) const;

  const std::map<std::string, std::shared_ptr<DravoPhysicalDrive>>& spare_pds() const { return spare_pds_; }
  const std::map<std::string, std::set<int>>& spare_dgs() const { return spare_dgs_; }
  const std::map<int, std::set<std::string>>& dg_spares() const { return dg_spares_; }

 private:
  bool invariant_holds() const;

  std::shared_ptr<dvapi::DravoConfig> config_;  // read and changed by load and save only
  std::map<std::string, std::shared_ptr<DravoPhysicalDrive>> spare_pds_;
  std::map<std::string, std::set<int>> spare_dgs_;  // -1: global
  std::map<int, std::set<std::string>> dg_spares_;
};
