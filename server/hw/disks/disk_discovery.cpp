/*
 * Walks the present disk interfaces and keeps the paths of one group, chosen by two independent
 * tests: the friendly name tells the driver's disks, the path text tells NVMe ones. Both tests
 * must match the flags exactly, so a call returns one group and never a union.
 */
#include "server/hw/disks/disk_discovery.h"

#include "platform/win32_interface_classes.h"
#include "server/hw/disks/device_info_list.h"
#include "server/hw/disks/device_text.h"

namespace {

bool is_dravo_disk(const std::u16string& friendly_name) {
  return starts_with_ignoring_case(friendly_name, u"dravo");
}

bool is_nvme_disk_path(const std::string& path) {
  return path.size() >= 8 &&
         (path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos);
}

}  // namespace

int enum_disk_interfaces(DiskPathSet& paths, bool dravo_disks, bool nvme_disks) {
  paths.clear();
  const DeviceInfoList set = present_interfaces(plat::GUID_DEVINTERFACE_DISK);
  plat::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
  // The enumeration ends when the call returns false, which for an invalid set is at once; the
  // result is then an empty set and still 0.
  for (plat::DWORD i = 0; plat::SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
    std::u16string friendly_name;
    // A device without a readable friendly name is skipped for either flag value, so it appears in
    // no group.
    if (!read_string_property(set.get(), device, plat::DEVPKEY_Device_FriendlyName, 8192,
                              friendly_name) ||
        is_dravo_disk(friendly_name) != dravo_disks)
      continue;
    std::string path;
    if (!read_interface_path(set.get(), device, plat::GUID_DEVINTERFACE_DISK, false, path))
      continue;
    if (is_nvme_disk_path(path) == nvme_disks) paths.insert(path);
  }
  return 0;
}

int enum_all_disk_interfaces(DiskPathSet& paths) { return enum_disk_interfaces(paths, false, false); }
