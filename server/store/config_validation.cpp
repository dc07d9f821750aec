/*
 * Checks a record's cross-references in both directions, drives to groups and then groups to
 * drives, and returns the first contradiction as text. An empty string means agreement, and the
 * record is only read.
 */
#include "server/store/config_validation.h"

#include <set>

namespace {

// The control page has a slot per group id, four of them.
constexpr int kDriveGroupIds = 4;

std::string check_drives(const dvapi::DravoConfig& config) {
  for (const auto& [pd_id, drive] : config.pd_map_v3()) {
    if (pd_id < 0) return "PD id " + std::to_string(pd_id) + " out of range";
    // A group id of -1 marks a drive that belongs to no group, so there is nothing to look up.
    if (drive.dg_id() != -1 && !config.dg_map().contains(drive.dg_id()))
      return "PD" + std::to_string(pd_id) + " names DG" + std::to_string(drive.dg_id()) + ", which is not configured";
  }
  return {};
}

std::string check_groups(const dvapi::DravoConfig& config) {
  std::set<std::string> drives;
  // Groups name their members by GUID while the drive map is keyed by id, so the GUIDs are
  // gathered once for the lookups below.
  for (const auto& [pd_id, drive] : config.pd_map_v3()) drives.insert(drive.guid());
  for (const auto& [dg_id, group] : config.dg_map()) {
    const std::string name = "DG" + std::to_string(dg_id);
    // The map key must also match the id inside the record: key 1 holding a group that calls
    // itself 2 is refused, though both are in range.
    if (dg_id < 0 || dg_id >= kDriveGroupIds || group.dg_id() != dg_id)
      return name + " id out of range or not its record's (" + std::to_string(group.dg_id()) + ")";
    for (const auto& [index, guid] : group.physical_drives_map())
      if (!drives.contains(guid)) return name + " member " + guid + " is not a configured PD";
    for (const auto& [vd_id, vd] : group.virtual_drives_map())
      if (vd_id < 0) return name + " VD id " + std::to_string(vd_id) + " out of range";
  }
  return {};
}

}  // namespace

std::string config_record_disagreement(const dvapi::DravoConfig& config) {
  if (std::string why = check_drives(config); !why.empty()) return why;
  return check_groups(config);
}
