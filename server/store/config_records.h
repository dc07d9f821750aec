// Record operations on the shared DravoConfig: create, refresh, remove or look
// up one physical drive entry, drive group entry (with its member list),
// virtual drive entry, or the LED settings. The management operations and the
// service core never edit those parts of the record field by field.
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
#include <string>

#include "dravoapi_private.pb.h"

class DravoPhysicalDrive;

// Drive ids 0 to 31.
inline constexpr int kMaxPdCount = 32;

// Creates or overwrites pd_map_v3[pd_id], or with pd_id -1 the entry of the
// lowest free id. The drive id, or -28 with -1 and every id taken (nothing changed).
int config_add_pd(dvapi::DravoConfig& config, const std::string& guid, int pd_type,
                  std::uint32_t flags, int pd_id, std::uint32_t timeout_ms,
                  std::uint64_t restricted_nr_sects, std::uint64_t uuid);

// The drive's group id, flags, rebuild position and timeout into its entry.
void config_update_pd(dvapi::DravoConfig& config, const DravoPhysicalDrive& drive);
// The drive's packed slot location, as backup_slot_domain and backup_slot_bdf.
void config_update_pd_slot(dvapi::DravoConfig& config, const DravoPhysicalDrive& drive);

void config_remove_pd(dvapi::DravoConfig& config, int pd_id);
void config_remove_dg(dvapi::DravoConfig& config, int dg_id);
void config_remove_vd(dvapi::DravoConfig& config, int dg_id, int vd_id);

// 0 with the entry's GUID, or -2 when the id has no entry.
int config_get_pd_guid(const dvapi::DravoConfig& config, int pd_id, std::string& guid);

// Replaces led_conf whole (maps and lists included), creating it when absent.
void config_set_led_config(dvapi::DravoConfig& config, const dvapi::LedConfig& led);
