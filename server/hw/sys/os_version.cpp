/*
 * Reads the version resource of kernel32.dll and compares its build number with a fixed minimum.
 * If a step fails, the answer is false.
 */
#include "server/hw/sys/os_version.h"

#include <vector>

#include <spdlog/spdlog.h>

#include "platform/win32_version.h"

bool os_supports_mcdm() {
  constexpr char16_t kKernel32[] = u"C:\\Windows\\System32\\kernel32.dll";
  plat::DWORD handle = 0;
  const plat::DWORD size = plat::GetFileVersionInfoSizeW(kKernel32, &handle);
  std::vector<plat::BYTE> block(size);
  if (size == 0 || !plat::GetFileVersionInfoW(kKernel32, handle, size, block.data())) {
    spdlog::warn("Failed to get version info of kernel32.dll: {}", plat::GetLastError());
    return false;
  }
  // Will point into `block`, so it is valid only as long as that buffer.
  plat::VS_FIXEDFILEINFO* info = nullptr;
  plat::UINT length = 0;
  if (!plat::VerQueryValueW(block.data(), u"\\", reinterpret_cast<plat::LPVOID*>(&info),
                            &length)) {
    spdlog::debug("Failed to get version value: {}", plat::GetLastError());
    return false;
  }
  // The build is the high half: 0x65F40001 gives 0x65F4, which is 26100 and passes.
  const plat::DWORD build = info->dwProductVersionLS >> 16;
  return build >= 26100;
}
