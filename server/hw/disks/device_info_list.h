// SetupAPI steps shared by the disk, NVMe and binding code: a device
// information list that destroys itself, string properties, interface paths,
// and the device behind an interface path.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32_setupapi.h"

class DeviceInfoList {
 public:
  DeviceInfoList() = default;
  explicit DeviceInfoList(plat::HDEVINFO set) : set_(set) {}
  ~DeviceInfoList() { reset(); }
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;

  bool valid() const { return set_ != plat::INVALID_HANDLE_VALUE; }
  plat::HDEVINFO get() const { return set_; }
  void reset(plat::HDEVINFO set = plat::INVALID_HANDLE_VALUE);

 private:
  plat::HDEVINFO set_ = plat::INVALID_HANDLE_VALUE;
};

// The present devices with an interface of the class (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT).
DeviceInfoList present_interfaces(const plat::GUID& interface_class);

// A string property read into a zeroed buffer of `buffer_bytes`; false when
// the read fails or the property is not a string.
bool read_string_property(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device,
                          const plat::DEVPROPKEY& key, std::size_t buffer_bytes,
                          std::u16string& value);

// The UTF-8 path of the device's first interface of the class. False, after
// logging, when it cannot be read or (with skip_inactive) is not active.
bool read_interface_path(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device,
                         const plat::GUID& interface_class, bool skip_inactive,
                         std::string& path);

// Creates `list` holding the device behind an interface path and names the
// device. 0, or -2 (no list, no such interface) or -22 after logging.
int open_interface_device(const std::u16string& path, DeviceInfoList& list,
                          plat::SP_DEVINFO_DATA& device);
