/*
 * Wraps the SetupAPI calls that go from a device set to a device's properties and interface path,
 * and from an interface path back to its device. A DeviceInfoList owns the set handle, and the
 * device and interface records are only meaningful together with the set they came from, so the
 * list must outlive their use. The read helpers take the raw handle and leave ownership with the
 * caller.
 */
#include "server/hw/disks/device_info_list.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/hw/sys/text_convert.h"
#include <cerrno>

// Destroys the list held so far and takes ownership of the new one. The default argument just
// empties the object, which is how the destructor uses it. Do not pass the handle already held: it
// would be destroyed and then kept.
void DeviceInfoList::reset(plat::HDEVINFO set) {
  if (valid()) plat::SetupDiDestroyDeviceInfoList(set_);
  set_ = set;
}

// When the call fails the result holds INVALID_HANDLE_VALUE, so valid() is false.
DeviceInfoList present_interfaces(const plat::GUID& interface_class) {
  return DeviceInfoList(plat::SetupDiGetClassDevsW(
      &interface_class, nullptr, nullptr, plat::DIGCF_DEVICEINTERFACE | plat::DIGCF_PRESENT));
}

bool read_string_property(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device,
                          const plat::DEVPROPKEY& key, std::size_t buffer_bytes,
                          std::u16string& value) {
  // One character more than the buffer, so that a full buffer still ends in zero.
  std::vector<char16_t> buffer(buffer_bytes / sizeof(char16_t) + 1, u'\0');
  plat::DEVPROPTYPE type = 0;
  // The size given is the caller's, without the spare character: 8192 bytes make a buffer of 4097
  // characters, of which the call may fill 4096. A longer value makes the call fail rather than
  // come back cut.
  if (!plat::SetupDiGetDevicePropertyW(set, &device, &key, &type,
                                       reinterpret_cast<plat::BYTE*>(buffer.data()),
                                       static_cast<plat::DWORD>(buffer_bytes), nullptr, 0) ||
      type != plat::DEVPROP_TYPE_STRING)
    return false;
  // Copies up to the first zero, so the unused rest of the buffer does not get into the text.
  value = buffer.data();
  return true;
}

bool read_interface_path(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device,
                         const plat::GUID& interface_class, bool skip_inactive,
                         std::string& path) {
  plat::SP_DEVICE_INTERFACE_DATA interface{sizeof interface, {}, 0, 0};
  // Index 0 takes the device's first interface of the class; the call also fails when the device
  // has none.
  if (!plat::SetupDiEnumDeviceInterfaces(set, &device, &interface_class, 0, &interface)) {
    spdlog::error("SetupDiEnumDeviceInterfaces failed");
    return false;
  }
  if (skip_inactive && !(interface.Flags & plat::SPINT_ACTIVE)) {
    spdlog::debug("Skip inactive interface");
    return false;
  }
  plat::DWORD size = 0;
  // This call is expected to fail: without a buffer it only reports the size needed. Its result is
  // ignored because the second call below decides.
  plat::SetupDiGetDeviceInterfaceDetailW(set, &interface, nullptr, 0, &size, nullptr);
  // If no size came back it is still 0 here; raising it to the size of the structure keeps the
  // write to cbSize inside the buffer.
  size = std::max<plat::DWORD>(size, sizeof(plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W));
  // Zero-filled, with room for one more character than asked for.
  std::unique_ptr<void, decltype(&std::free)> buffer(std::calloc(1, size + 4), &std::free);
  if (!buffer) {
    spdlog::error("Failed to alloc memory for detailed interface data");
    return false;
  }
  auto* detail = static_cast<plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  // SetupAPI wants the size of the fixed structure here, not of the whole buffer; the buffer's
  // size goes in as an argument.
  detail->cbSize = sizeof(plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!plat::SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, size, nullptr, nullptr)) {
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    return false;
  }
  path = to_narrow_string(detail->DevicePath, CP_UTF8);
  return true;
}

int open_interface_device(const std::u16string& path, DeviceInfoList& list,
                          plat::SP_DEVINFO_DATA& device) {
  // The list starts empty and drops whatever the caller's object held before; opening the
  // interface below adds its device.
  list.reset(plat::SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (!list.valid()) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", plat::GetLastError());
    return -ENOENT;
  }
  plat::SP_DEVICE_INTERFACE_DATA interface{sizeof interface, {}, 0, 0};
  if (!plat::SetupDiOpenDeviceInterfaceW(list.get(), path.c_str(), 0, &interface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", plat::GetLastError());
    return -ENOENT;
  }
  // No detail buffer: the call is only there to name the device.
  device = plat::SP_DEVINFO_DATA{sizeof device, {}, 0, 0};
  // With no detail buffer the call reports ERROR_INSUFFICIENT_BUFFER even though it has filled in
  // the device, so that error counts as success.
  const bool named =
      plat::SetupDiGetDeviceInterfaceDetailW(list.get(), &interface, nullptr, 0, nullptr, &device) ||
      plat::GetLastError() == plat::ERROR_INSUFFICIENT_BUFFER;
  if (!named) spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", plat::GetLastError());
  // Removes only the interface from the list; the device stays in it, and `device` remains usable
  // while the caller keeps the list.
  plat::SetupDiDeleteDeviceInterfaceData(list.get(), &interface);
  return named ? 0 : -EINVAL;
}
