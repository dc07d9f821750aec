/*
 * Finds the storage driver's device, opens it and sends it framed commands. OpenDriverInterface
 * walks the storage-port devices that are present, matches their description and opens the first
 * active interface path it gets. send_driver_request then wraps a command in a frame and blocks
 * until it completes. No path is cached, so each open searches anew.
 */
#include "server/hw/driver/driver_channel.h"

#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "platform/win32_setupapi.h"
#include "server/hw/disks/device_text.h"
#include "server/hw/driver/driver_commands.h"
#include "server/hw/driver/driver_records.h"
#include "server/hw/sys/text_convert.h"

namespace {

constexpr char16_t kDriverDescription[] = u"Dravo Virtual NVMe Controller";

bool is_driver_device(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device) {
  // One WCHAR of the zeroed buffer is withheld from the call, so the text stays terminated: at
  // most 518 of the 520 bytes are written.
  plat::WCHAR description[260] = {};  // 520 bytes
  plat::DEVPROPTYPE type = 0;
  if (!plat::SetupDiGetDevicePropertyW(set, &device, &plat::DEVPKEY_Device_DeviceDesc, &type,
                                       reinterpret_cast<plat::BYTE*>(description),
                                       sizeof description - sizeof(plat::WCHAR), nullptr, 0))
    return false;
  return equals_ignoring_case(description, kDriverDescription);
}

// The path of the device's first storage-port interface, or empty.
std::u16string interface_path(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device) {
  // SetupAPI rejects the structure unless its size field is set beforehand.
  plat::SP_DEVICE_INTERFACE_DATA interface{sizeof interface, {}, 0, 0};
  if (!plat::SetupDiEnumDeviceInterfaces(set, &device, &plat::GUID_DEVINTERFACE_STORAGEPORT, 0,
                                         &interface)) {
    spdlog::error("SetupDiEnumDeviceInterfaces failed");
    return {};
  }
  if (!(interface.Flags & plat::SPINT_ACTIVE)) {
    spdlog::debug("Skip inactive interface");
    return {};
  }
  alignas(plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W) std::uint8_t buffer[1024] = {};
  auto* detail = reinterpret_cast<plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
  // cbSize is the size of the fixed structure, not of the 1024-byte buffer, whose size is passed
  // in the call; SetupAPI checks it.
  detail->cbSize = sizeof(plat::SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!plat::SetupDiGetDeviceInterfaceDetailW(set, &interface, detail, sizeof buffer, nullptr,
                                              nullptr)) {
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    return {};
  }
  std::u16string path(detail->DevicePath);
  spdlog::debug("found path: {}", to_narrow_string(path, CP_UTF8));
  return path;
}

std::u16string find_driver_interface_path() {
  const plat::HDEVINFO set =
      plat::SetupDiGetClassDevsW(&plat::GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                 plat::DIGCF_DEVICEINTERFACE | plat::DIGCF_PRESENT);
  std::u16string path;
  plat::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
  // A matching device whose path comes back empty does not end the search; running past the last
  // device does.
  for (plat::DWORD i = 0; path.empty() && plat::SetupDiEnumDeviceInfo(set, i, &device); ++i)
    if (is_driver_device(set, device)) path = interface_path(set, device);
  plat::SetupDiDestroyDeviceInfoList(set);
  return path;
}

}  // namespace

// Both open functions reject INVALID_HANDLE_VALUE before they construct this class, so a handle
// from them is open here.
DravoWinHandle::~DravoWinHandle() { plat::CloseHandle(handle_); }

DravoHandlePtr OpenDriverInterface() {
  const std::u16string path = find_driver_interface_path();
  if (path.empty()) {
    spdlog::error("No dravo kernel devif found....");
    return nullptr;
  }
  // FILE_FLAG_OVERLAPPED lets requests from several threads be in progress at once; on a
  // synchronous handle Windows would run them one after another.
  const plat::HANDLE handle = plat::CreateFileW(
      path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
      plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
      plat::FILE_FLAG_OVERLAPPED, nullptr);
  // CreateFile reports failure with INVALID_HANDLE_VALUE, not null, so a null test would miss it.
  if (handle == plat::INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile: {}", plat::GetLastError());
    return nullptr;
  }
  return std::make_shared<DravoWinHandle>(handle);
}

DravoHandlePtr open_device_handle(const std::string& path) {
  const plat::HANDLE handle = plat::CreateFileA(
      path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
      plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
      plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == plat::INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile() {}: {}", path, plat::GetLastError());
    return nullptr;
  }
  return std::make_shared<DravoWinHandle>(handle);
}

plat::BOOL send_driver_request(plat::HANDLE handle, std::uint32_t command, const void* payload,
                               std::uint32_t payload_length, void* reply,
                               std::uint32_t reply_length, plat::DWORD* error) {
  // The header comes first and the payload directly after it; bytes that neither covers stay zero.
  // A 4-byte payload gives the header {4 + overhead, command, 4}.
  std::vector<std::uint8_t> frame(payload_length + kDriverRequestOverhead, 0);
  const DriverRequestHeader header{payload_length + kDriverRequestOverhead, command, payload_length};
  std::memcpy(frame.data(), &header, sizeof header);
  // A command without payload may pass null, which memcpy must not be given.
  if (payload_length != 0) std::memcpy(frame.data() + sizeof header, payload, payload_length);

  // Each request waits on its own event: without one the wait would be on the
  // shared handle, which any other sender's completion signals.
  const plat::HANDLE event = plat::CreateEventW(nullptr, plat::FALSE, plat::FALSE, nullptr);
  if (event == nullptr) {
    *error = plat::GetLastError();
    spdlog::error("CreateEvent() for a driver request failed: {}", *error);
    return plat::FALSE;
  }
  plat::OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  plat::DWORD bytes = 0;
  // The control code is the same for every command, as the command itself is in the frame.
  // ERROR_IO_PENDING means the request is under way, not failed; the wait that follows also keeps
  // frame, reply and overlapped alive until the driver is done with them.
  plat::BOOL ok = plat::DeviceIoControl(handle, dravo_ioctl::IOCTL_MINIPORT_PROCESS_SERVICE_IRP,
                                        frame.data(), static_cast<plat::DWORD>(frame.size()),
                                        reply, reply_length, &bytes, &overlapped);
  if (!ok && plat::GetLastError() == plat::ERROR_IO_PENDING)
    ok = plat::GetOverlappedResult(handle, &overlapped, &bytes, plat::TRUE);
  *error = ok ? plat::ERROR_SUCCESS : plat::GetLastError();
  // The error is saved by now, because logging and CloseHandle may overwrite the thread's last
  // error.
  if (!ok) spdlog::debug("DeviceIoControl() err={}", *error);
  plat::CloseHandle(event);
  return ok;
}
