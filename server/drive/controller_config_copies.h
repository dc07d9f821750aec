// ControllerConfigCopies: the whole configuration copies in the metadata area
// of every NVMe controller the storage driver holds, read through the driver
// before any drive object exists (the start weighs them against dravo.conf).
// The area is looked for behind the data size the driver reports; a drive
// given a restricted size keeps its area elsewhere and is not read.
//
// Read once, at the first call; not for concurrent use.
#pragma once

#include <optional>
#include <vector>

#include "server/hw/driver/driver_channel.h"
#include "server/store/config_copy_source.h"

class ControllerConfigCopies final : public ConfigCopySource {
 public:
  explicit ControllerConfigCopies(DravoHandlePtr driver) : driver_(std::move(driver)) {}

  std::vector<ConfigCopy> WholeCopies() override;

 private:
  std::optional<ConfigCopy> ReadController(const std::string& path) const;

  DravoHandlePtr driver_;
  std::optional<std::vector<ConfigCopy>> copies_;
};
