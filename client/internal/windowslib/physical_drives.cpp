/*
 * Names physical disks, reads their capacity and moves file positions through the Win32 device
 * API. EnumPhysicalDrives lists the interface paths of present disks and passes each to
 * QueryPhysicalDriveByName, which opens it and hands the handle to QueryPhysicalDriveByHandle for
 * the number. Functions that take a handle borrow it from the caller and do not close it.
 */
#include "client/internal/windowslib/physical_drives.h"

#include <cstdio>

#include "client/internal/windowslib/owned_handle.h"
#include "client/internal/windowslib/system_error.h"
#include "client/internal/windowslib/wide_text.h"
#include "platform/win32_cfgmgr.h"
#include "platform/win32_interface_classes.h"
#include "platform/win32_storage_ioctl.h"

namespace dravoctl::windowslib {

Result<std::string> QueryPhysicalDriveByName(const std::string& device_path) {
  // Sharing both reading and writing lets the open succeed while another process holds the disk
  // open for either.
  const OwnedHandle disk(plat::CreateFileA(device_path.c_str(), plat::GENERIC_READ,
                                           plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                           plat::OPEN_EXISTING, 0, nullptr));
  if (!disk.valid()) {
    // Taken before printing, since printf may itself change the thread's last error.
    const Error error = LastSystemError();
    std::printf("CreateFile() failed, errmsg = %s\n", error.message().c_str());
    return error;
  }
  return QueryPhysicalDriveByHandle(disk.get());
}

Result<std::string> QueryPhysicalDriveByHandle(plat::HANDLE handle) {
  plat::STORAGE_DEVICE_NUMBER number{};
  plat::DWORD returned = 0;
  if (!plat::DeviceIoControl(handle, plat::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                             sizeof number, &returned, nullptr))
    return LastSystemError();
  return "\\\\.\\PhysicalDrive" + std::to_string(number.DeviceNumber);
}

Result<DiskSize> QueryDiskSizeByHandle(plat::HANDLE handle) {
  plat::STORAGE_READ_CAPACITY capacity{};
  capacity.Version = sizeof capacity;
  plat::DWORD returned = 0;
  if (!plat::DeviceIoControl(handle, plat::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity,
                             sizeof capacity, &returned, nullptr)) {
    const Error error = LastSystemError();
    std::printf("IOCTL_STORAGE_READ_CAPACITY failed. errmsg=%s\n", error.message().c_str());
    return error;
  }
  // The capacity in bytes is the product of the two: 1000 blocks of 512 are 512000 bytes.
  return DiskSize{static_cast<std::uint64_t>(capacity.NumberOfBlocks.QuadPart),
                  capacity.BlockLength};
}

Result<std::vector<std::string>> EnumPhysicalDrives() {
  const plat::GUID* disk_class = &plat::GUID_DEVINTERFACE_DISK;
  plat::ULONG length = 0;
  plat::CONFIGRET result = plat::CM_Get_Device_Interface_List_SizeW(
      &length, disk_class, nullptr, plat::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  std::u16string list;
  // The list can grow between the two calls: ask again while it does not fit.
  while (result == plat::CR_SUCCESS) {
    // The length counts UTF-16 units of the whole list, terminators included.
    list.assign(length, u'\0');
    result = plat::CM_Get_Device_Interface_ListW(disk_class, nullptr, list.data(), length,
                                                 plat::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    // Success and other failures leave here. If asking for the new size fails, the loop condition
    // ends the loop and the check below reports it.
    if (result != plat::CR_BUFFER_SMALL) break;
    result = plat::CM_Get_Device_Interface_List_SizeW(&length, disk_class, nullptr,
                                                      plat::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  }
  if (result != plat::CR_SUCCESS)
    return Error::Plain("CM_Get_Device_Interface_List failed: CONFIGRET " + std::to_string(result));
  std::vector<std::string> disks;
  // Each path ends in a null and an empty path ends the list: "A\0B\0\0" yields A at 0 and B at 2,
  // then stops at 4.
  for (size_t start = 0; start < list.size() && list[start] != u'\0';) {
    const size_t end = list.find(u'\0', start);
    const Result<std::string> disk = QueryPhysicalDriveByName(Utf8(list.substr(start, end - start)));
    // A disk that cannot be opened or gives no number is left out without failing the whole call,
    // so an empty result does not prove that no disk is present.
    if (disk.ok()) disks.push_back(disk.value);
    start = end + 1;
  }
  return disks;
}

MaybeError SeekFile(plat::HANDLE handle, std::uint64_t offset) {
  // The offset travels in two halves: 0x180000000 becomes high 1 and low 0x80000000.
  plat::LONG high = static_cast<plat::LONG>(offset >> 32);
  // A successful move need not reset the last error, so a stale one would make the valid low word
  // 0xFFFFFFFF look like a failure.
  plat::SetLastError(plat::ERROR_SUCCESS);
  const plat::DWORD low =
      plat::SetFilePointer(handle, static_cast<plat::LONG>(offset), &high, plat::FILE_BEGIN);
  // A position whose low word is all ones is valid: only the last error tells.
  if (low == plat::INVALID_SET_FILE_POINTER && plat::GetLastError() != plat::ERROR_SUCCESS)
    return LastSystemError();
  return std::nullopt;
}

}  // namespace dravoctl::windowslib
