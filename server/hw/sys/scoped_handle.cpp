/*
 * Opens existing device paths and puts each raw result straight into a ScopedHandle, so a failed
 * open travels as INVALID_HANDLE_VALUE and is never closed.
 */
#include "server/hw/sys/scoped_handle.h"

#include <spdlog/spdlog.h>

#include "server/hw/sys/text_convert.h"

ScopedHandle open_device_wide(const std::string& path) {
  const std::u16string wide = to_wide_string(path, CP_UTF8);
  return ScopedHandle(plat::CreateFileW(wide.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                                        plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                        plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr));
}

ScopedHandle open_device(const std::string& path, plat::DWORD access, plat::DWORD flags) {
  return ScopedHandle(plat::CreateFileA(path.c_str(), access,
                                        plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                        plat::OPEN_EXISTING, flags, nullptr));
}

int open_device_logged(const std::string& path, ScopedHandle& handle) {
  // The new handle is opened first; the move then closes whatever the caller's handle still held.
  handle = open_device_wide(path);
  if (handle.valid()) return 0;
  // Read before logging, which may change the thread's last error. A missing path gives 2,
  // returned as -2.
  const plat::DWORD error = plat::GetLastError();
  spdlog::error("Failed to CreateFile {}: {}", path, error);
  return -static_cast<int>(error);
}
