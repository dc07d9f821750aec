// get_pdo_name: the physical device object name of a disk, by its interface path.
#include <cstring>

#include <spdlog/spdlog.h>

#include "server/hw/disks/device_info_list.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/sys/text_convert.h"
#include <cerrno>

int get_pdo_name(BlkCreateRequest& request) {
  const std::string path(request.path, strnlen(request.path, sizeof request.path));
  DeviceInfoList list;
  plat::SP_DEVINFO_DATA device{};
  // A failed lookup leaves pdo_name untouched.
  if (const int rc = open_interface_device(to_wide_string(path, CP_UTF8), list, device); rc < 0)
    return rc;
  // The whole array is sent to the driver, so old characters behind a shorter name must go.
  std::memset(request.pdo_name, 0, sizeof request.pdo_name);
  plat::DEVPROPTYPE type = 0;
  // The device entry belongs to list, which must stay open until this read is done. Success alone
  // is not enough: the property must also be a string.
  if (!plat::SetupDiGetDevicePropertyW(list.get(), &device, &plat::DEVPKEY_Device_PDOName, &type,
                                       reinterpret_cast<plat::BYTE*>(request.pdo_name),
                                       sizeof request.pdo_name, nullptr, 0) ||
      type != plat::DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  return 0;
}
