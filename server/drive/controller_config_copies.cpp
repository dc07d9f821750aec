/*
 * Gathers configuration copies from the NVMe controllers in two passes. Controllers() describes
 * each drive with a read function that hides whether the bytes come through the storage driver or
 * a Windows disk. The first pass reads each drive's own area; the second takes the restricted
 * sizes recorded in the copies just found and looks behind them on drives that had no copy and no
 * entry in the caller's record. The result is kept, so later calls read nothing.
 */
#include "server/drive/controller_config_copies.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "server/drive/meta_copy.h"
#include "drive_format/meta_locator.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/disks/disk_raw_io.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/nvme/nvme_controllers.h"

namespace {

constexpr std::uint64_t kUnit = 4096;

// Reads of whole 4 KiB units, as the driver's internal I/O and raw disks take them.
int read_whole_units(const std::function<int(std::uint64_t, void*, std::uint64_t)>& read_units,
                     std::uint64_t offset, void* buffer, std::uint64_t length) {
  // Rounds the length up to whole units: 100 bytes read 4096, 4097 bytes read 8192. The offset is
  // passed on as given, so callers must supply an aligned one. On a failed read the caller's
  // buffer stays untouched.
  std::vector<std::uint8_t> whole((length + kUnit - 1) / kUnit * kUnit);
  if (const int rc = read_units(offset, whole.data(), whole.size()); rc != 0) return rc;
  std::memcpy(buffer, whole.data(), length);
  return 0;
}

int read_through_driver(const DravoHandle& driver, std::uint32_t slot, std::uint64_t offset, void* buffer,
                        std::uint64_t length) {
  PciInternalIoRequest request{};
  request.pd_slot = slot;
  request.type = PciInternalIoRequest::kRead;
  request.buffer = reinterpret_cast<std::uint64_t>(buffer);
  request.offset = offset;
  request.length = length;
  return ioctl_pci_internal_io(driver, request);
}

// The drive entry a record gives the NQN, if any.
const dvapi::PhysicalDriveConfig* recorded_entry(const dvapi::DravoConfig* record, const std::string& nqn) {
  // The map is keyed by drive id, not by GUID, hence the scan.
  if (!record) return nullptr;
  for (const auto& [id, entry] : record->pd_map_v3())
    if (entry.guid() == nqn) return &entry;
  return nullptr;
}

// The restricted sizes (in sectors) the copies' drive entries give, by GUID.
std::map<std::string, std::uint64_t> restricted_sizes(const std::vector<ConfigCopy>& copies) {
  // emplace keeps the first size seen for a GUID, so when copies disagree the one read earliest
  // wins.
  std::map<std::string, std::uint64_t> sizes;
  for (const ConfigCopy& copy : copies)
    for (const auto& [id, entry] : copy.record.pd_map_v3())
      if (entry.restricted_nr_sects() != 0) sizes.emplace(entry.guid(), entry.restricted_nr_sects());
  return sizes;
}

}  // namespace

std::vector<ConfigCopy> ControllerConfigCopies::WholeCopies(const dvapi::DravoConfig* known) {
  // `known` counts only on the first call; a later call with another record still gets the first
  // result.
  if (copies_) return *copies_;
  copies_.emplace();
  std::vector<Controller> without_copy;
  // A drive that the record names but that yields no copy is not queued for the second pass: its
  // recorded area and its locator's area were both tried already.
  for (const Controller& controller : Controllers()) {
    const dvapi::PhysicalDriveConfig* entry = recorded_entry(known, controller.nqn);
    if (std::optional<ConfigCopy> copy = ReadOwnCopy(controller, entry))
      copies_->push_back(std::move(*copy));
    else if (!entry)
      without_copy.push_back(controller);
  }
  // As the drive sizes itself: the restricted size when it is the smaller.
  const std::map<std::string, std::uint64_t> restricted = restricted_sizes(*copies_);
  for (const Controller& controller : without_copy) {
    const auto size = restricted.find(controller.nqn);
    // A restricted size that is not below the capacity would lead back to the area behind the
    // capacity, which the first pass has read.
    if (size == restricted.end() || size->second >= controller.capacity_sectors) continue;
    if (std::optional<ConfigCopy> copy = ReadCopy(controller, (size->second & ~7ull) * 512))
      copies_->push_back(std::move(*copy));
  }
  return *copies_;
}

std::vector<ControllerConfigCopies::Controller> ControllerConfigCopies::Controllers() const {
  std::vector<Controller> controllers;
  std::set<std::string> paths;
  dravo_os_nvme_list(paths, true);
  for (const std::string& path : paths)
    if (std::optional<Controller> controller = Identify(path)) controllers.push_back(std::move(*controller));
  // A controller the OS holds (a restore moved them all there, and may have
  // ended without a choice) is read through its disk.
  DiskInventory inventory;
  list_disks(inventory);
  for (const auto& [nqn, info] : inventory.controllers) {
    // Without a namespace there is no disk path to read through. Otherwise the first namespace
    // stands for the whole controller.
    if (info.namespaces.empty()) continue;
    const NvmeNsEntry& ns = info.namespaces.begin()->second;
    // A disk no larger than the reserve has no data area, and the unsigned subtraction below would
    // wrap.
    if (ns.size_bytes <= kMetadataReserveBytes) continue;
    // The path is captured by value because the inventory ends with this function while the read
    // function lives on in the result.
    controllers.push_back({nqn, (ns.size_bytes - kMetadataReserveBytes) / 512,
                           [path = ns.dev_path](std::uint64_t offset, void* buffer, std::uint64_t length) {
                             return disk_raw_io(path, buffer, offset, static_cast<std::uint32_t>(length), true);
                           }});
  }
  return controllers;
}

// Finds the NQN through the OS path, then asks the driver by that NQN for the slot and capacity. A
// failure at either step drops the controller from the list without an error.
std::optional<ControllerConfigCopies::Controller> ControllerConfigCopies::Identify(
    const std::string& path) const {
  NvmeInfo identity;
  if (dravo_os_nvme_get_info(path, identity) != 0) return std::nullopt;
  if (identity.nqn.empty()) return std::nullopt;
  PciNvmeInfo info{};
  std::strncpy(info.nqn, identity.nqn.c_str(), sizeof info.nqn - 1);
  if (ioctl_pci_nvme_query(*driver_, info) != 0) return std::nullopt;
  // The read function holds its own driver pointer and slot, so it does not depend on this object.
  return Controller{identity.nqn, info.capacity_sectors,
                    [driver = driver_, slot = info.pd_slot](std::uint64_t offset, void* buffer, std::uint64_t length) {
                      return read_through_driver(*driver, slot, offset, buffer, length);
                    }};
}

// Clearing the low three bits rounds down to 8 sectors, that is 4 KiB, so reads from the area
// start aligned: 1003 sectors become 1000, and the area starts at byte 512000.
std::uint64_t ControllerConfigCopies::FullArea(const Controller& controller) {
  return (controller.capacity_sectors & ~7ull) * 512;
}

// A restricted size of 0 means none is set; one at or above the capacity has no effect either.
std::uint64_t ControllerConfigCopies::RecordedArea(const Controller& controller,
                                                  const dvapi::PhysicalDriveConfig& entry) {
  const std::uint64_t restricted = entry.restricted_nr_sects();
  if (restricted == 0 || restricted >= controller.capacity_sectors) return FullArea(controller);
  return (restricted & ~7ull) * 512;
}

std::optional<std::uint64_t> ControllerConfigCopies::LocatedArea(const Controller& controller) const {
  DravoMetaLocator locator{};
  const std::uint64_t full = FullArea(controller);
  if (read_whole_units(controller.read, full + kMetaLocatorOffset, &locator, sizeof locator) != 0)
    return std::nullopt;
  return located_area(locator, full);
}

// With an entry the order is recorded area, then located area; without one it is located area,
// then the area behind the capacity. If there is neither entry nor locator, both choices are the
// area behind the capacity, and the comparison saves the second read.
std::optional<ConfigCopy> ControllerConfigCopies::ReadOwnCopy(const Controller& controller,
                                                              const dvapi::PhysicalDriveConfig* entry) const {
  const std::optional<std::uint64_t> located = LocatedArea(controller);
  const std::uint64_t first = entry ? RecordedArea(controller, *entry) : located.value_or(FullArea(controller));
  if (std::optional<ConfigCopy> copy = ReadCopy(controller, first)) return copy;
  const std::optional<std::uint64_t> second = entry ? located : std::optional(FullArea(controller));
  if (!second || *second == first) return std::nullopt;
  return ReadCopy(controller, second);
}

std::optional<ConfigCopy> ControllerConfigCopies::ReadCopy(const Controller& controller,
                                                           std::optional<std::uint64_t> area) const {
  if (!area) return std::nullopt;
  // The callback turns a part number into a byte position, the area's start plus the region's
  // offset. A length beyond the region is refused, since the read would run into whatever follows
  // it.
  const std::optional<WholeCopy> copy =
      read_newest_whole_copy([&](int part, void* buffer, std::uint64_t length) {
        const MetadataRegion& region = metadata_regions.at(part);
        if (length > region.size) return -EOVERFLOW;
        return read_whole_units(controller.read, *area + region.offset, buffer, length);
      });
  if (!copy) return std::nullopt;
  return ConfigCopy{controller.nqn, copy->record};
}
