#include "server/drive/controller_config_copies.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "server/drive/meta_copy.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/nvme/nvme_controllers.h"

namespace {

using namespace std::string_literals;

constexpr std::uint64_t kUnit = 4096;

// Reads of whole 4 KiB units, as the driver's internal I/O takes them.
int read_part(const DravoHandle& driver, std::uint32_t slot, std::uint64_t area, int part,
              void* buffer, std::uint64_t length) {
  const MetadataRegion& region = metadata_regions.at(part);
  if (length > region.size) return -EOVERFLOW;
  std::vector<std::uint8_t> whole((length + kUnit - 1) / kUnit * kUnit);
  PciInternalIoRequest request{};
  request.pd_slot = slot;
  request.type = PciInternalIoRequest::kRead;
  request.buffer = reinterpret_cast<std::uint64_t>(whole.data());
  request.offset = area + region.offset;
  request.length = whole.size();
  if (const int rc = ioctl_pci_internal_io(driver, request); rc != 0) return rc;
  std::memcpy(buffer, whole.data(), length);
  return 0;
}

}  // namespace

std::vector<ConfigCopy> ControllerConfigCopies::WholeCopies() {
  if (copies_) return *copies_;
  copies_.emplace();
  std::set<std::string> paths;
  dravo_os_nvme_list(paths, true);
  for (const std::string& path : paths)
    if (std::optional<ConfigCopy> copy = ReadController(path)) copies_->push_back(std::move(*copy));
  return *copies_;
}

std::optional<ConfigCopy> ControllerConfigCopies::ReadController(const std::string& path) const {
  NvmeInfo identity;
  if (dravo_os_nvme_get_info(path, identity) != 0) return std::nullopt;
  identity.nqn.erase(identity.nqn.find_last_not_of(" \0"s) + 1);  // the field's padding
  if (identity.nqn.empty()) return std::nullopt;
  PciNvmeInfo info{};
  std::strncpy(info.nqn, identity.nqn.c_str(), sizeof info.nqn - 1);
  if (ioctl_pci_nvme_query(*driver_, info) != 0) return std::nullopt;
  const std::uint64_t area = (info.capacity_sectors & ~7ull) * 512;
  const std::optional<WholeCopy> copy =
      read_newest_whole_copy([&](int part, void* buffer, std::uint64_t length) {
        return read_part(*driver_, info.pd_slot, area, part, buffer, length);
      });
  if (!copy) return std::nullopt;
  return ConfigCopy{identity.nqn, copy->record};
}
