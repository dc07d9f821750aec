/*
 * Rewrites an older record in memory in two separate passes, one chosen by its layout number and
 * one by the server version that last stamped it. The layout pass runs each step the record has
 * not yet had, oldest first: layout 0 goes through all of them, layout 3 only gets new object
 * UUIDs. The version pass changes drive groups alone, judging them by their flags, their members'
 * drive records and whether the members' controllers are found. Neither pass changes the number it
 * decides by.
 */
#include "server/store/config_upgrade.h"

#include <algorithm>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/hw/nvme/nvme_controllers.h"
#include "server/store/unique_ids.h"

namespace {

constexpr std::uint32_t kLayoutWithObjectUuids = 4;
constexpr std::uint32_t kDefaultTimeoutMs = 120000;
constexpr std::uint32_t kGroupSkipsAdjustment =
    dvapi::DGF_INCONSISTENT | dvapi::DGF_RESCUE | dvapi::DGF_ZERO_INIT;
constexpr std::uint32_t kGroupSyncing = dvapi::DGF_INIT | dvapi::DGF_RESYNC;
constexpr std::uint32_t kDriveUnhealthy = dvapi::PDF_ERROR | dvapi::PDF_DISABLED | dvapi::PDF_DEGRADED;

// The virtual drives of a group in ascending id order.
std::vector<dvapi::VirtualDriveConfig*> virtual_drives_in_id_order(dvapi::DriveGroupConfig& group) {
  // Protobuf maps iterate in no defined order, so the ids are sorted first. The pointers returned
  // lead into the group and hold only while its map is not changed.
  std::vector<std::int32_t> ids;
  for (const auto& [id, vd] : group.virtual_drives_map()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<dvapi::VirtualDriveConfig*> drives;
  for (std::int32_t id : ids) drives.push_back(&group.mutable_virtual_drives_map()->at(id));
  return drives;
}

// Layout 0 kept no offsets: the virtual drives lie back to back from block 0.
void place_virtual_drives_back_to_back(dvapi::DravoConfig& config) {
  for (auto& [dg_id, group] : *config.mutable_dg_map()) {
    // Sizes of 100, 50 and 30 blocks under ids 0, 1 and 2 give offsets 0, 100 and 150. Each group
    // starts again at 0.
    std::uint64_t offset = 0;
    for (dvapi::VirtualDriveConfig* vd : virtual_drives_in_id_order(group)) {
      vd->set_block_offset(offset);
      offset += vd->block_num();
    }
  }
}

void drop_stripe_caches(dvapi::DravoConfig& config) {
  for (auto& [dg_id, group] : *config.mutable_dg_map())
    for (dvapi::VirtualDriveConfig* vd : virtual_drives_in_id_order(group)) vd->set_cache_dg_vd_id(-1);
}

// Layouts before 3 keyed drives by GUID; their drives have no metadata area.
void move_drives_to_id_map(dvapi::DravoConfig& config) {
  // The walk follows the id map, so a drive record whose GUID has no id there is not carried over.
  for (const auto& [pd_id, guid] : config.pd_id_map()) {
    const auto old = config.pd_map().find(guid);
    if (old == config.pd_map().end()) {
      spdlog::warn("Drive {} ({}) has no record in the earlier layout; left out", pd_id, guid);
      continue;
    }
    // A copy is changed and moved, so the old map keeps its entry and member_record can still fall
    // back on it.
    dvapi::PhysicalDriveConfig drive = old->second;
    drive.set_flags(drive.flags() | dvapi::PDF_NO_METADATA);
    drive.set_timeout_ms(kDefaultTimeoutMs);
    drive.set_pd_type(dvapi::PDT_NVME_PCI);
    drive.set_guid(guid);
    (*config.mutable_pd_map_v3())[pd_id] = std::move(drive);
  }
  // An initialisation stopped at position 500 becomes a background one; a group at position 0, or
  // without the init flag, gets the default type.
  for (auto& [dg_id, group] : *config.mutable_dg_map())
    group.set_init_type((group.flags() & dvapi::DGF_INIT) && group.sync_pos() != 0 ? dvapi::DGIT_BACKGROUND
                                                                                    : dvapi::DGIT_DEFAULT);
}

void stamp_object_uuids(dvapi::DravoConfig& config) {
  // Needs the id map filled, so it has to follow move_drives_to_id_map; drives moved later would
  // be left without a UUID.
  for (auto& [pd_id, drive] : *config.mutable_pd_map_v3()) drive.set_uuid(generate_unique_id(kUuidTagPhysicalDrive));
  for (auto& [dg_id, group] : *config.mutable_dg_map()) {
    group.set_uuid(generate_unique_id(kUuidTagDriveGroup));
    for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) vd.set_uuid(generate_unique_id(kUuidTagVirtualDrive));
  }
}

bool nvme_controller_present(const std::string& nqn) {
  std::string path;
  // Either form of the lookup is enough, and the path it finds is not used.
  return get_devpath_by_nqn(nqn, path, true) == 0 || get_devpath_by_nqn(nqn, path, false) == 0;
}

// The member's drive record: the layout-3 map's by GUID (what the server
// kept up to date since that layout), else the old map's; null without one.
const dvapi::PhysicalDriveConfig* member_record(const dvapi::DravoConfig& config, const std::string& guid) {
  // The map is keyed by drive id, so finding a GUID means walking it. The pointer returned leads
  // into `config`.
  for (const auto& [pd_id, drive] : config.pd_map_v3())
    if (drive.guid() == guid) return &drive;
  const auto old = config.pd_map().find(guid);
  return old == config.pd_map().end() ? nullptr : &old->second;
}

// True when every member is healthy and present. A member without a drive
// record counts as not healthy: the group is then left as it is.
bool members_healthy_and_present(const dvapi::DravoConfig& config, const dvapi::DriveGroupConfig& group) {
  // A group without members passes, since nothing in the loop can fail it.
  for (const auto& [index, guid] : group.physical_drives_map()) {
    const dvapi::PhysicalDriveConfig* drive = member_record(config, guid);
    if (!drive || (drive->flags() & kDriveUnhealthy)) return false;
    if (!nvme_controller_present(guid)) {
      spdlog::warn("Not found guid: {}", guid);
      return false;
    }
  }
  return true;
}

}  // namespace

bool upgrade_config(dvapi::DravoConfig& config) {
  // The steps below must keep this order, because later ones work on what earlier ones filled in.
  const std::uint32_t version = config.config_ver();
  if (version == 0) place_virtual_drives_back_to_back(config);
  if (version < 2) {
    drop_stripe_caches(config);
    config.set_uuid_low(random_uuid_part());
    config.set_uuid_high(random_uuid_part());
  }
  if (version < 3) move_drives_to_id_map(config);
  if (version < kLayoutWithObjectUuids) stamp_object_uuids(config);
  return true;
}

bool upgrade_running_version(dvapi::DravoConfig& config) {
  // The limit's low 16 bits are all ones, so each build of 1.2.2 compares at or below it and is
  // adjusted, while 1.2.3 is not.
  if (config.dravo_ver() > kLastAdjustedRunningVersion) return true;
  for (auto& [dg_id, group] : *config.mutable_dg_map()) {
    // RAID0 holds no redundant data, so there is nothing to bring back in step.
    if (group.mode() == dvapi::DGM_RAID0 || (group.flags() & kGroupSkipsAdjustment)) continue;
    if (group.flags() & kGroupSyncing) {
      // The syncing flags stay set; only the progress is lost, so the work covers the group from
      // its beginning.
      group.set_sync_pos(0);
      continue;
    }
    if (members_healthy_and_present(config, group)) group.set_flags(group.flags() | dvapi::DGF_DIRTY);
  }
  return true;
}
