// get_pdo_name: the physical device object name of a disk, by its interface path.
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/win32_setupapi.h"
#include "server/hw/driver_ioctls.h"
#include "server/hw/text_convert.h"

namespace {

// Goes from interface path to device to property, writing the name straight into the request.
// Failing to open the interface gives -2, the later steps -22.
int read_pdo_name(plat::HDEVINFO set, BlkCreateRequest& request) {
  // The path may fill its array without a terminating zero, so the length is bounded by the array.
  const std::string path(request.path, strnlen(request.path, sizeof request.path));
  const std::u16string wide_path = to_wide_string(path, CP_UTF8);
  plat::SP_DEVICE_INTERFACE_DATA interface{sizeof interface, {}, 0, 0};
  if (!plat::SetupDiOpenDeviceInterfaceW(set, wide_path.c_str(), 0, &interface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", plat::GetLastError());
    return -2;
  }
  // No detail buffer: the call is only there to name the device.
  plat::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
  // Without a detail buffer the call reports an insufficient buffer even though it has filled in
  // `device`, so that error counts as success here.
  if (!plat::SetupDiGetDeviceInterfaceDetailW(set, &interface, nullptr, 0, nullptr, &device) &&
      plat::GetLastError() != plat::ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", plat::GetLastError());
    return -22;
  }
  // From here on the old name is gone; the failures above leave it as it was.
  std::memset(request.pdo_name, 0, sizeof request.pdo_name);
  plat::DEVPROPTYPE type = 0;
  if (!plat::SetupDiGetDevicePropertyW(set, &device, &plat::DEVPKEY_Device_PDOName, &type,
                                       reinterpret_cast<plat::BYTE*>(request.pdo_name),
                                       sizeof request.pdo_name, nullptr, 0) ||
      type != plat::DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", plat::GetLastError());
    return -22;
  }
  return 0;
}

}  // namespace

// Opening an interface by path needs a device set to put it in, so an empty one is created. The
// work is in a separate function so that each of its returns passes the destroy call.
int get_pdo_name(BlkCreateRequest& request) {
  const plat::HDEVINFO set = plat::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == plat::INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", plat::GetLastError());
    return -2;
  }
  const int rc = read_pdo_name(set, request);
  plat::SetupDiDestroyDeviceInfoList(set);
  return rc;
}
