// Record operations on the shared DravoConfig: create, refresh, remove or look
// up one physical drive entry, drive group entry (with its member list),
// virtual drive entry, or the LED settings. The management operations and the
// service core never edit those parts of the record field by field; the
// service's drive, group and VD entries change through ServiceInventory.
//
//   int id = config_add_pd(config, guid, dvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0);
//   if (id < 0) return id;                  // -28: all 32 drive ids are taken
//   ... create the drive object, then config_update_pd(config, *drive) ...
//
// Every operation changes the record in memory only and logs nothing; the
// caller saves it (save_config). Ids that name no entry change nothing.
// No locking: callers hold the service lock, or serialise the tasks of one
// operation with a mutex of their own, or run before the service takes requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravoapi_private.pb.h"
#include "server/drive/physical_drive_map.h"

class DravoDriveGroup;
class DravoPhysicalDrive;
class DravoVirtualDrive;

// Drive ids 0 to 31.
inline constexpr int kMaxPdCount = 32;

// Identity of every new virtual drive; its NQN is the prefix (a build
// setting, DRAVO_NQN_PREFIX), the model and the serial.
inline constexpr const char* kVdNqnPrefix = DRAVO_NQN_PREFIX;
inline constexpr const char* kVdModel = "ZTR0001";
inline constexpr const char* kVdFirmwareRevision = "0.01";

// Creates or overwrites pd_map_v3[pd_id], or with pd_id -1 the entry of the
// lowest free id. The drive id, or -28 with -1 and every id taken (nothing changed).
int config_add_pd(dvapi::DravoConfig& config, const std::string& guid, int pd_type,
                  std::uint32_t flags, int pd_id, std::uint32_t timeout_ms,
                  std::uint64_t restricted_nr_sects, std::uint64_t uuid);

// Adds dg_map[lowest free id] for the members in list order, sized by the
// smallest, and refreshes each member's entry as config_update_pd does. A copy of the new entry.
dvapi::DriveGroupConfig config_add_dg(dvapi::DravoConfig& config, int mode, int init_type,
                                      const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members);

// Adds the group's virtual drive of the lowest free id. A copy of the new
// entry, or nothing when the group has no entry.
std::optional<dvapi::VirtualDriveConfig> config_add_vd(dvapi::DravoConfig& config,
                                                       const DravoDriveGroup& dg,
                                                       std::uint64_t block_offset,
                                                       std::uint64_t block_num);

// The drive's group id, flags, rebuild position and timeout into its entry.
void config_update_pd(dvapi::DravoConfig& config, const DravoPhysicalDrive& drive);
// The drive's packed slot location, as backup_slot_domain and backup_slot_bdf.
void config_update_pd_slot(dvapi::DravoConfig& config, const DravoPhysicalDrive& drive);

// The group's flags, rebuild speed and sync position, its member list (written
// anew), and each member's entry as config_update_pd does.
void config_update_dg(dvapi::DravoConfig& config, const DravoDriveGroup& dg);
// The attached stripe cache, as (group << 16) + id or -1, and the exported flag.
void config_update_vd(dvapi::DravoConfig& config, const DravoVirtualDrive& vd);

void config_remove_pd(dvapi::DravoConfig& config, int pd_id);
void config_remove_dg(dvapi::DravoConfig& config, int dg_id);
void config_remove_vd(dvapi::DravoConfig& config, int dg_id, int vd_id);

// 0 with the entry's GUID, or -2 when the id has no entry.
int config_get_pd_guid(const dvapi::DravoConfig& config, int pd_id, std::string& guid);
// The drive of `drives` under the entry of `pd_id`, or null.
std::shared_ptr<DravoPhysicalDrive> config_find_pd(const dvapi::DravoConfig& config,
                                                   const PhysicalDriveMap& drives, int pd_id);

// Replaces led_conf whole (maps and lists included), creating it when absent.
void config_set_led_config(dvapi::DravoConfig& config, const dvapi::LedConfig& led);
