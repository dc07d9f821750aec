/*
 * Reads and sets the volatile write cache through NVMe feature commands on the device path, first
 * consulting the capability word so that a drive without a cache is sent no command.
 */
#include "server/drive/nvme_write_cache.h"

#include <spdlog/spdlog.h>

#include "dravoapi_private.pb.h"
#include "server/hw/nvme/nvme_identify_data.h"
#include "server/hw/nvme/nvme_path_commands.h"
#include "platform/error_codes.h"

int nvme_drive_get_vwc(int pd_id, const std::string& path, std::uint64_t features,
                       std::uint8_t& enabled) {
  if (!(features & kNvmeCapVolatileWriteCache)) {
    enabled = 0;
    return 0;
  }
  bool on = false;
  const int rc = nvme_get_feature_by_devpath(path, on);
  if (rc != 0) {
    // enabled is left untouched on failure, so callers must check the result before using it.
    spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  enabled = on ? 1 : 0;
  return 0;
}

int nvme_drive_set_vwc(int pd_id, const std::string& path, std::uint64_t features, int value,
                       std::uint32_t& flags) {
  if (!(features & kNvmeCapVolatileWriteCache)) return -plat::kENOTSUP;
  // Any nonzero value is passed on as true.
  const int rc = nvme_set_feature_by_devpath(path, value != 0);
  if (rc != 0) {
    spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  flags |= dvapi::PDF_VWC_OFF;
  return 0;
}
