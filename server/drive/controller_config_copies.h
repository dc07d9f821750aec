// ControllerConfigCopies: the whole configuration copies in the metadata area
// of every NVMe controller, read before any drive object exists (the start
// weighs them against dravo.conf): through the storage driver for those it
// holds, through the disk for those the OS holds. A restore moves every
// controller to the OS before it asks anything, and one cancelled or cut
// leaves them there: the copies must count all the same.
//
// A drive may carry copies at two places: behind its capacity, and behind a
// restricted size, where the locator at the end of the first area puts it
// (drive_format/meta_locator.h). A drive moved in from another system without a deletion
// may still hold that system's copy at the place it no longer uses, so:
// a drive the caller's record names answers with the copy of the area that
// record gives it (or, with none there, of its locator's area), never with
// a copy behind its capacity while recorded as restricted; any other drive
// answers with its locator's area first, and behind its capacity only when
// that holds no copy. A drive with neither is read behind the restricted
// size a copy found on another drive gives its NQN (a drive whose locator an
// earlier server never wrote).
//
// Read once, at the first call; not for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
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
  // A controller as its query or its disk describes it.
  struct Controller {
    std::string nqn;
    std::uint64_t capacity_sectors;  // the data size, the metadata reserve left out
    // Reads whole 4 KiB units at a byte offset of the device; 0 or negative.
    std::function<int(std::uint64_t offset, void* buffer, std::uint64_t length)> read;
  };

  // Those the driver holds, then those the OS holds.
  std::vector<Controller> Controllers() const;
  std::optional<Controller> Identify(const std::string& path) const;
  // Where the area lies behind the capacity, where the record's entry puts it
  // (as the drive sizes itself), and where a locator behind the capacity puts it.
  static std::uint64_t FullArea(const Controller& controller);
  static std::uint64_t RecordedArea(const Controller& controller, const dvapi::PhysicalDriveConfig& entry);
  std::optional<std::uint64_t> LocatedArea(const Controller& controller) const;
  // The copy of the drive's own area, as the contract above tells it.
  std::optional<ConfigCopy> ReadOwnCopy(const Controller& controller, const dvapi::PhysicalDriveConfig* entry) const;
  // The newest whole copy of the area at byte `area`; none without an area.
  std::optional<ConfigCopy> ReadCopy(const Controller& controller, std::optional<std::uint64_t> area) const;

  DravoHandlePtr driver_;
  std::optional<std::vector<ConfigCopy>> copies_;
};
