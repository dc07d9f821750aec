/*
 * Keeps the in-memory record in step with the live drives, groups and virtual drives: the add
 * functions create entries under the lowest free id, the update functions copy an object's current
 * state into its entry, and the remove functions erase it. Group writes pass through
 * write_members, which rewrites the member list and refreshes each member's drive entry, so those
 * entries should exist before the group is written. The record knows drives by id and live drives
 * are keyed by GUID; config_find_pd joins the two.
 */
#include "server/core/config_records.h"

#include <algorithm>
#include <cerrno>

#include "server/drive/drive_group.h"
#include "server/drive/physical_drive.h"
#include "server/drive/virtual_drive.h"
#include "server/store/sed_key_store.h"
#include "server/store/unique_ids.h"

namespace {

// The position stored when no rebuild or initialisation is under way; a signed -1 cast to 64 bits
// gives the same value.
constexpr std::uint64_t kNoRebuild = ~0ull;

// Keys 0, 1 and 3 give 2, an empty map gives 0, so the id of a removed entry is used again. Call
// it before inserting, since operator[] would take the key.
template <typename Map>
typename Map::key_type lowest_free_key(const Map& map) {
  typename Map::key_type key = 0;
  while (map.contains(key)) ++key;
  return key;
}

// Usable 4 KiB blocks of a new group: P per member from the smallest member's
// S sectors, times the members that carry data.
std::uint64_t new_group_blocks(int mode, const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members) {
  if (members.empty()) return 0;
  std::uint64_t smallest = ~0ull;
  for (const auto& member : members) smallest = std::min(smallest, member->sects());
  // Eight sectors make one block and a partial block is dropped. With 4 members and a smallest of
  // 1003 sectors, P is 125: RAID0 gets 500 blocks, RAID5 375 and RAID6 250.
  const std::uint64_t per_member = smallest / 8;
  const std::uint64_t n = members.size();
  switch (mode) {
    case dvapi::DGM_RAID0: return n * per_member;
    case dvapi::DGM_RAID1: return per_member;
    // Half of each member is rounded down to whole blocks before multiplying: 1003 / 16 is 62, so
    // 4 members give 248, not 250.
    case dvapi::DGM_RAID10: return n * (smallest / 16);
    case dvapi::DGM_RAID5: return (n - 1) * per_member;
    // The count is unsigned, so n - 2 would wrap to a huge size for a single member.
    case dvapi::DGM_RAID6: return n >= 2 ? (n - 2) * per_member : 0;
    default: return 0;  // the caller refuses other modes first
  }
}

// Member i's GUID at index i, then the member's own entry refreshed.
void write_members(dvapi::DravoConfig& config, dvapi::DriveGroupConfig& group,
                   const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members) {
  auto* map = group.mutable_physical_drives_map();
  // Without the clear, a group that went from 3 members to 2 would keep the old GUID at index 2.
  map->clear();
  for (std::size_t i = 0; i < members.size(); ++i) {
    (*map)[static_cast<int>(i)] = members[i]->guid();
    config_update_pd(config, *members[i]);
  }
}

// Uses find because operator[] would create an empty entry for an unknown id.
dvapi::PhysicalDriveConfig* find_pd_entry(dvapi::DravoConfig& config, int pd_id) {
  auto* map = config.mutable_pd_map_v3();
  const auto entry = map->find(pd_id);
  return entry == map->end() ? nullptr : &entry->second;
}

}  // namespace

int config_add_pd(dvapi::DravoConfig& config, const std::string& guid, int pd_type,
                  std::uint32_t flags, int pd_id, std::uint32_t timeout_ms,
                  std::uint64_t restricted_nr_sects, std::uint64_t uuid) {
  if (pd_id == -1) {
    pd_id = lowest_free_key(config.pd_map_v3());
    // Tested before the entry is created, so a full map stays as it was: with 0 to 31 taken the
    // lowest free key is 32.
    if (pd_id >= kMaxPdCount) return -ENOSPC;
  }

  // For an id already present this reuses the entry, and fields not set below, such as the backup
  // slot, keep their values.
  dvapi::PhysicalDriveConfig& entry = (*config.mutable_pd_map_v3())[pd_id];
  entry.set_pd_id(pd_id);
  entry.set_dg_id(-1);
  entry.set_guid(guid);
  entry.set_flags(flags);
  entry.set_rebuild_pos(kNoRebuild);
  entry.set_pd_type(static_cast<dvapi::PhysicalDriveType>(pd_type));
  entry.set_timeout_ms(timeout_ms);
  entry.set_restricted_nr_sects(restricted_nr_sects);
  // A uuid of 0 asks for a new one; any other value is kept, so a known drive can retain its
  // identity.
  entry.set_uuid(uuid != 0 ? uuid : generate_unique_id(kUuidTagPhysicalDrive));
  // The working copy the drive unlocks with; save_config keeps it out of every stored form.
  if (const auto key = config_get_sed_key(config, guid, 0)) entry.set_sed_key(*key);
  return pd_id;
}

dvapi::DriveGroupConfig config_add_dg(dvapi::DravoConfig& config, int mode, int init_type,
                                      const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members) {
  const int dg_id = lowest_free_key(config.dg_map());
  // One member with the media flag is enough to give the whole group the low rebuild speed.
  const bool media = std::any_of(members.begin(), members.end(), [](const auto& m) { return m->media_flag(); });
  // RAID0 and a force-clean group have nothing to initialise.
  const bool initialise = mode != dvapi::DGM_RAID0 && init_type != dvapi::DGIT_FORCE_CLEAN;

  dvapi::DriveGroupConfig& group = (*config.mutable_dg_map())[dg_id];
  group.set_dg_id(dg_id);
  group.set_mode(static_cast<dvapi::DriveGroupMode>(mode));
  group.set_block_num(new_group_blocks(mode, members));
  group.set_rebuild_speed(media ? dvapi::RBS_LOW : dvapi::RBS_HIGH);
  group.set_init_type(static_cast<dvapi::DriveGroupInitType>(init_type));
  // Flag and position go together: DGF_INIT with position 0 starts from the beginning, no flag
  // goes with kNoRebuild.
  group.set_flags(dvapi::DGF_SKIP_HEAD_STRIPE | (initialise ? dvapi::DGF_INIT : 0));
  group.set_sync_pos(initialise ? 0 : kNoRebuild);
  group.set_uuid(generate_unique_id(kUuidTagDriveGroup));
  // The members' entries take their group id from the drive objects, not from the dg_id chosen
  // above.
  write_members(config, group, members);
  return group;
}

std::optional<dvapi::VirtualDriveConfig> config_add_vd(dvapi::DravoConfig& config,
                                                       const DravoDriveGroup& dg,
                                                       std::uint64_t block_offset,
                                                       std::uint64_t block_num) {
  auto* groups = config.mutable_dg_map();
  const auto group = groups->find(dg.dg_id());
  if (group == groups->end()) return std::nullopt;
  auto* vds = group->second.mutable_virtual_drives_map();
  // Ids are free per group, so two groups can each have a virtual drive 0; only the pair of ids
  // names one.
  const int vd_id = lowest_free_key(*vds);

  dvapi::VirtualDriveConfig& vd = (*vds)[vd_id];
  vd.set_dg_id(dg.dg_id());
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  vd.set_uuid(generate_unique_id(kUuidTagVirtualDrive));
  vd.set_model(kVdModel);
  vd.set_serial(dg.make_vd_serial(vd_id, block_num));
  // Built from the model and serial read back from the entry, so both must be set first.
  vd.set_nqn(std::string(kVdNqnPrefix) + vd.model() + vd.serial());
  vd.set_fw_rev(kVdFirmwareRevision);
  vd.set_cache_dg_vd_id(-1);
  return vd;
}

// Mode, size, init type and uuid are left as config_add_dg set them.
void config_update_dg(dvapi::DravoConfig& config, const DravoDriveGroup& dg) {
  auto* groups = config.mutable_dg_map();
  const auto group = groups->find(dg.dg_id());
  if (group == groups->end()) return;
  group->second.set_flags(dg.flags());
  group->second.set_rebuild_speed(static_cast<dvapi::RebuildSpeed>(dg.rebuild_speed()));
  group->second.set_sync_pos(static_cast<std::uint64_t>(dg.sync_pos()));
  write_members(config, group->second, dg.members());
}

void config_update_vd(dvapi::DravoConfig& config, const DravoVirtualDrive& vd) {
  auto* groups = config.mutable_dg_map();
  const auto group = groups->find(vd.dg_id());
  if (group == groups->end()) return;
  auto* vds = group->second.mutable_virtual_drives_map();
  const auto entry = vds->find(vd.vd_id());
  if (entry == vds->end()) return;
  const DravoVirtualDrive* cache = vd.attached_cache();
  // Group 2, virtual drive 3 becomes 2 * 65536 + 3 = 131075; -1 stands for no cache.
  entry->second.set_cache_dg_vd_id(cache ? (cache->dg_id() << 16) + cache->vd_id() : -1);
  entry->second.set_exported(vd.exported());
}

// GUID, type, uuid and key are not touched: they belong to the entry's creation.
void config_update_pd(dvapi::DravoConfig& config, const DravoPhysicalDrive& drive) {
  dvapi::PhysicalDriveConfig* entry = find_pd_entry(config, drive.pd_id());
  if (!entry) return;
  entry->set_dg_id(drive.dg_id());
  entry->set_flags(drive.flags());
  entry->set_rebuild_pos(static_cast<std::uint64_t>(drive.rebuild_pos()));
  entry->set_timeout_ms(static_cast<std::uint32_t>(drive.timeout_ms()));
}

void config_update_pd_slot(dvapi::DravoConfig& config, const DravoPhysicalDrive& drive) {
  dvapi::PhysicalDriveConfig* entry = find_pd_entry(config, drive.pd_id());
  if (!entry) return;
  // Packed PCI location: the domain above bit 24, bus, device and function below.
  const std::uint64_t location = drive.slot_location();
  // Location 0x13B0000 splits into domain 1 and bdf 0x3B0000.
  entry->set_backup_slot_domain(static_cast<std::uint32_t>(location >> 24));
  entry->set_backup_slot_bdf(static_cast<std::uint32_t>(location & 0xFFFFFF));
}

// Group member lists hold GUIDs and are not changed here; config_update_dg rewrites them.
void config_remove_pd(dvapi::DravoConfig& config, int pd_id) { config.mutable_pd_map_v3()->erase(pd_id); }

// The group's virtual drives go with it, being stored inside its entry; the members' own entries
// keep their group id until they are updated.
void config_remove_dg(dvapi::DravoConfig& config, int dg_id) { config.mutable_dg_map()->erase(dg_id); }

void config_remove_vd(dvapi::DravoConfig& config, int dg_id, int vd_id) {
  auto* groups = config.mutable_dg_map();
  const auto group = groups->find(dg_id);
  if (group != groups->end()) group->second.mutable_virtual_drives_map()->erase(vd_id);
}

// On failure `guid` keeps the caller's value.
int config_get_pd_guid(const dvapi::DravoConfig& config, int pd_id, std::string& guid) {
  const auto entry = config.pd_map_v3().find(pd_id);
  if (entry == config.pd_map_v3().end()) return -ENOENT;
  guid = entry->second.guid();
  return 0;
}

// Null covers both an id without an entry and an entry whose drive is not in `drives`.
std::shared_ptr<DravoPhysicalDrive> config_find_pd(const dvapi::DravoConfig& config,
                                                   const PhysicalDriveMap& drives, int pd_id) {
  std::string guid;
  if (config_get_pd_guid(config, pd_id, guid) < 0) return nullptr;
  const auto entry = drives.find(guid);
  return entry == drives.end() ? nullptr : entry->second;
}

void config_set_led_config(dvapi::DravoConfig& config, const dvapi::LedConfig& led) {
  // CopyFrom clears the old settings first; a merge would append to the lists already there.
  config.mutable_led_conf()->CopyFrom(led);
}
