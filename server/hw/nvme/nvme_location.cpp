// Where a controller sits: its PCI location, its slot's port and its NUMA node.
#include <spdlog/spdlog.h>

#include "server/hw/disks/device_info_list.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/pci/pci_location.h"
#include "server/hw/sys/scoped_handle.h"
#include "server/hw/sys/text_convert.h"
#include <cerrno>

namespace {

constexpr std::size_t kLocationBytes = 512;
constexpr std::size_t kInstanceIdBytes = 1024;

}  // namespace

// Reads the location text of the device itself and parses it. When the device cannot be opened or
// the text cannot be read, `location` is left as it was.
int get_bdf_by_devpath(const std::string& path, std::uint64_t& location) {
  DeviceInfoList list;
  plat::SP_DEVINFO_DATA device{};
  if (const int rc = open_interface_device(to_wide_string(path, CP_UTF8), list, device); rc < 0)
    return rc;
  std::u16string text;
  if (!read_string_property(list.get(), device, plat::DEVPKEY_Device_LocationInfo, kLocationBytes,
                            text)) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  parse_pci_location(text, location);
  return 0;
}

int get_slot_bdf_by_devpath(const std::string& path, std::uint64_t& location) {
  // The only thing carried out of the block below: the controller's device set ends with that
  // block, before a second set is made for the parent.
  std::u16string parent;
  {
    DeviceInfoList list;
    plat::SP_DEVINFO_DATA device{};
    if (const int rc = open_interface_device(to_wide_string(path, CP_UTF8), list, device); rc < 0)
      return rc;
    // The parent comes as a device instance id, not as an interface path, so it cannot go through
    // open_interface_device like the controller.
    if (!read_string_property(list.get(), device, plat::DEVPKEY_Device_Parent, kInstanceIdBytes,
                              parent)) {
      spdlog::warn("SetupDiGetDeviceProperty failed: {}", plat::GetLastError());
      return -EINVAL;
    }
  }
  // Starts as an empty set; SetupDiOpenDeviceInfoW then adds the parent to it by instance id.
  const DeviceInfoList list(plat::SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (!list.valid()) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", plat::GetLastError());
    return -ENOENT;
  }
  // The first member is the structure's own size, which the SetupDi calls check.
  plat::SP_DEVINFO_DATA port{sizeof port, {}, 0, 0};
  if (!plat::SetupDiOpenDeviceInfoW(list.get(), parent.c_str(), nullptr, 0, &port)) {
    spdlog::error("SetupDiOpenDeviceInfoW failed: {}", plat::GetLastError());
    return -ENOENT;
  }
  std::u16string text;
  if (!read_string_property(list.get(), port, plat::DEVPKEY_Device_LocationInfo, kLocationBytes,
                            text)) {
    spdlog::warn("Get parent device location info failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  parse_pci_location(text, location);
  return 0;
}

int get_numa_node_by_devpath(const std::string& path, int& node) {
  // Set before anything can fail, so an error return leaves -1 and not a stale node.
  node = -1;
  ScopedHandle handle;
  if (const int rc = open_device_logged(path, handle); rc < 0) return rc;
  plat::USHORT number = 0;
  // The error code is read while the handle is still open; closing it first could replace the
  // code.
  if (!plat::GetNumaNodeNumberFromHandle(handle.get(), &number))
    return -static_cast<int>(plat::GetLastError());
  node = number;
  return 0;
}
