// ControllerConfigCopies: the whole configuration copies in the metadata area
// of every NVMe controller the storage driver holds, read through the driver
// before any drive object exists (the start weighs them against dravo.conf).
// The area is looked for behind the data size the driver reports, and, for
// a drive with no copy there, behind the restricted size a record gives its
// NQN (a drive created with a size keeps its area there).
//
// Read once, at the first call; not for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/hw/driver/driver_channel.h"
#include "server/store/config_copy_source.h"

class ControllerConfigCopies final : public ConfigCopySource {
 public:
  explicit ControllerConfigCopies(DravoHandlePtr driver) : driver_(std::move(driver)) {}

  std::vector<ConfigCopy> WholeCopies(const dvapi::DravoConfig* known) override;

 private:
  // A controller the driver holds, as its query describes it.
  struct Controller {
    std::string nqn;
    std::uint32_t slot;
    std::uint64_t capacity_sectors;
  };

  std::optional<Controller> Identify(const std::string& path) const;
  // The newest whole copy of the area behind `data_sectors`.
  std::optional<ConfigCopy> ReadCopy(const Controller& controller, std::uint64_t data_sectors) const;

  DravoHandlePtr driver_;
  std::optional<std::vector<ConfigCopy>> copies_;
};
