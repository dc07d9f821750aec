// ControllerConfigCopies: the whole configuration copies in the metadata area
// of every NVMe controller the storage driver holds, read through the driver
// before any drive object exists (the start weighs them against dravo.conf).
// The area is looked for behind the data size the driver reports; for a
// drive with no copy there, where the locator at the end of that area puts
// it (a drive created with a size keeps its area behind that size,
// meta_locator.h), and then behind the restricted size a record gives its
// NQN (a drive whose locator an earlier server never wrote).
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
  // Where the area lies behind the capacity, and where a locator there puts it.
  static std::uint64_t FullArea(const Controller& controller);
  std::optional<std::uint64_t> LocatedArea(const Controller& controller) const;
  // The newest whole copy of the area at byte `area`; none without an area.
  std::optional<ConfigCopy> ReadCopy(const Controller& controller, std::optional<std::uint64_t> area) const;

  DravoHandlePtr driver_;
  std::optional<std::vector<ConfigCopy>> copies_;
};
