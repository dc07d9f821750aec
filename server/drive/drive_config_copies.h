// DriveConfigCopies: the configuration copies in the metadata area of every
// eligible drive of a map (not a fake drive, one with metadata, not marked
// PDF_NO_METADATA), written side by side. The map is not owned and must not
// change while a save runs.
#pragma once

#include <cstdint>
#include <string>

#include "server/drive/physical_drive_map.h"
#include "server/store/config_copy_writer.h"

class DriveConfigCopies final : public ConfigCopyWriter {
 public:
  explicit DriveConfigCopies(const PhysicalDriveMap& drives) : drives_(drives) {}

  // Each copy into both slots of the drive's metadata area (meta_copy.h).
  std::int32_t WriteCopies(const dvapi::DravoConfig& config, const std::string& record) override;

 private:
  const PhysicalDriveMap& drives_;
};
