// DriveConfigCopies: the configuration copies in the metadata area of every
// eligible drive of a map (not a fake drive, one with metadata, not marked
// PDF_NO_METADATA), written side by side: a save's second step, after
// save_config wrote dravo.conf (server/store/config_store.h). The map is not
// owned and must not change while a save runs.
//
//   std::string record;
//   if (save_config(config, &record) == 0) DriveConfigCopies(drives).WriteCopies(config, record);
#pragma once

#include <cstdint>
#include <string>

#include "server/drive/physical_drive_map.h"
#include "dravoapi_private.pb.h"

class DriveConfigCopies {
 public:
  explicit DriveConfigCopies(const PhysicalDriveMap& drives) : drives_(drives) {}

  // Writes `record`, the stored form of `config` that save_config handed
  // back, into both slots of each drive's metadata area (meta_copy.h): 0,
  // else the last failing copy's result.
  std::int32_t WriteCopies(const dvapi::DravoConfig& config, const std::string& record);

 private:
  const PhysicalDriveMap& drives_;
};
