// Small SetupAPI walks the tests share, written against the platform calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine/device_tree.h"
#include "platform/win32_files.h"
#include "platform/win32_setupapi.h"

namespace sim::testing {

// Walks a device information set for one interface class, gathers a Found per device and destroys
// the set before returning plain copies. A property or path that cannot be read is left as an
// empty string, so a device is still listed without it. The paths from disk_paths can be passed to
// open_rw.
struct Found {
  std::string path;
  std::u16string friendly, driver_desc, device_desc;
  bool active = false;
};

inline std::u16string property(plat::HDEVINFO set, plat::SP_DEVINFO_DATA* dev, const plat::DEVPROPKEY& key) {
  // A value longer than 1024 bytes fails the call and reads as empty. The returned type is not
  // looked at, so pass only keys whose value is a string.
  plat::BYTE buf[1024];
  plat::DEVPROPTYPE type = 0;
  if (!plat::SetupDiGetDevicePropertyW(set, dev, &key, &type, buf, sizeof buf, nullptr, 0)) return u"";
  return reinterpret_cast<const char16_t*>(buf);
}

// Every device of an interface class, in enumeration order.
inline std::vector<Found> enumerate(const plat::GUID& cls) {
  std::vector<Found> out;
  plat::HDEVINFO set = plat::SetupDiGetClassDevsW(&cls, nullptr, nullptr,
                                                  plat::DIGCF_DEVICEINTERFACE | plat::DIGCF_PRESENT);
  plat::SP_DEVINFO_DATA dev{sizeof dev, {}, 0, 0};
  for (plat::DWORD i = 0; plat::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    Found f;
    f.friendly = property(set, &dev, plat::DEVPKEY_Device_FriendlyName);
    f.driver_desc = property(set, &dev, plat::DEVPKEY_Device_DriverDesc);
    f.device_desc = property(set, &dev, plat::DEVPKEY_Device_DeviceDesc);
    plat::SP_DEVICE_INTERFACE_DATA iface{sizeof iface, {}, 0, 0};
    // Index 0 takes just the device's first interface of this class; without one, active stays
    // false and path empty.
    if (plat::SetupDiEnumDeviceInterfaces(set, &dev, &cls, 0, &iface)) {
      f.active = iface.Flags & plat::SPINT_ACTIVE;
      alignas(8) plat::BYTE detail_buf[1024];
      auto* detail = reinterpret_cast<plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail_buf);
      // cbSize is the size of the fixed structure, not of the buffer, whose 1024 bytes are passed
      // separately.
      detail->cbSize = sizeof *detail;
      if (plat::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, sizeof detail_buf, nullptr, nullptr))
        f.path = to_utf8(detail->DevicePath);
    }
    out.push_back(f);
  }
  plat::SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Keeps the enumeration order, with an empty entry for a disk whose path could not be read.
inline std::vector<std::string> disk_paths() {
  std::vector<std::string> paths;
  for (const Found& f : enumerate(plat::GUID_DEVINTERFACE_DISK)) paths.push_back(f.path);
  return paths;
}

// Sharing reads and writes lets other handles to the same device be open at once. A missing path
// gives INVALID_HANDLE_VALUE, since OPEN_EXISTING creates nothing.
inline plat::HANDLE open_rw(const std::string& path, plat::DWORD flags = plat::FILE_ATTRIBUTE_NORMAL) {
  return plat::CreateFileA(path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                           plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING, flags,
                           nullptr);
}

}  // namespace sim::testing
