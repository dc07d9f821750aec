// The service's save for fixtures that store a record beside drives they made:
// dravo.conf, then the copies on the drives.
#pragma once

#include <cstdint>
#include <string>

#include "dravoapi_private.pb.h"
#include "server/drive/drive_config_copies.h"
#include "server/drive/physical_drive_map.h"
#include "server/store/config_store.h"

namespace drive_test {

// save_config's result when it fails, else the copies'.
inline std::int32_t save_with_copies(dvapi::DravoConfig& config, const PhysicalDriveMap& drives) {
  std::string record;
  if (const std::int32_t rc = save_config(config, &record); rc < 0) return rc;
  return DriveConfigCopies(drives).WriteCopies(config, record);
}

}  // namespace drive_test
