/*
 * Edits single entries of the configuration record in memory. Drive entries are keyed by drive id,
 * and a new one starts outside any group with no rebuild; the update functions later copy a live
 * drive's state into it. Updates and removals look an entry up without creating it, so an id that
 * has none leaves the record as it was.
 */
#include "server/store/config_records.h"

#include <cerrno>

#include "server/drive/physical_drive.h"
#include "server/store/sed_key_store.h"
#include "server/store/unique_ids.h"

namespace {

// All ones, the rebuild position of an entry with no rebuild under way.
constexpr std::uint64_t kNoRebuild = ~0ull;

// Scans from 0, so gaps left by removed drives are filled first: with 0, 1 and 3 taken it returns
// 2.
int lowest_free_pd_id(const dvapi::DravoConfig& config) {
  for (int id = 0; id < kMaxPdCount; ++id)
    if (!config.pd_map_v3().contains(id)) return id;
  return -ENOSPC;
}

// find, unlike operator[], adds no empty entry for an unknown id. The pointer is good only while
// the entry stays in the map.
dvapi::PhysicalDriveConfig* find_pd_entry(dvapi::DravoConfig& config, int pd_id) {
  auto* map = config.mutable_pd_map_v3();
  const auto entry = map->find(pd_id);
  return entry == map->end() ? nullptr : &entry->second;
}

}  // namespace

int config_add_pd(dvapi::DravoConfig& config, const std::string& guid, int pd_type,
                  std::uint32_t flags, int pd_id, std::uint32_t timeout_ms,
                  std::uint64_t restricted_nr_sects, std::uint64_t uuid) {
  // -1 asks for a free id; the check below passes on its -ENOSPC before the map is touched.
  if (pd_id == -1) pd_id = lowest_free_pd_id(config);
  if (pd_id < 0) return pd_id;

  dvapi::PhysicalDriveConfig& entry = (*config.mutable_pd_map_v3())[pd_id];
  entry.set_pd_id(pd_id);
  entry.set_dg_id(-1);
  entry.set_guid(guid);
  entry.set_flags(flags);
  entry.set_rebuild_pos(kNoRebuild);
  entry.set_pd_type(static_cast<dvapi::PhysicalDriveType>(pd_type));
  entry.set_timeout_ms(timeout_ms);
  entry.set_restricted_nr_sects(restricted_nr_sects);
  // Zero asks for a new UUID; a nonzero one is kept.
  entry.set_uuid(uuid != 0 ? uuid : generate_unique_id(kUuidTagPhysicalDrive));
  // The working copy the drive unlocks with; save_config keeps it out of every stored form.
  const std::string key = config_get_sed_key(config, guid, 0);
  if (!key.empty()) entry.set_sed_key(key);
  return pd_id;
}

// Copies only the changing state; GUID, type, UUID and restricted size stay as config_add_pd set
// them.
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
  // For example, 0x01020304 splits into domain 1 and bdf 0x020304.
  entry->set_backup_slot_domain(static_cast<std::uint32_t>(location >> 24));
  entry->set_backup_slot_bdf(static_cast<std::uint32_t>(location & 0xFFFFFF));
}

void config_remove_pd(dvapi::DravoConfig& config, int pd_id) { config.mutable_pd_map_v3()->erase(pd_id); }

void config_remove_dg(dvapi::DravoConfig& config, int dg_id) { config.mutable_dg_map()->erase(dg_id); }

void config_remove_vd(dvapi::DravoConfig& config, int dg_id, int vd_id) {
  auto* groups = config.mutable_dg_map();
  const auto group = groups->find(dg_id);
  if (group != groups->end()) group->second.mutable_virtual_drives_map()->erase(vd_id);
}

int config_get_pd_guid(const dvapi::DravoConfig& config, int pd_id, std::string& guid) {
  const auto entry = config.pd_map_v3().find(pd_id);
  if (entry == config.pd_map_v3().end()) return -ENOENT;
  guid = entry->second.guid();
  return 0;
}

void config_set_led_config(dvapi::DravoConfig& config, const dvapi::LedConfig& led) {
  config.mutable_led_conf()->CopyFrom(led);
}
