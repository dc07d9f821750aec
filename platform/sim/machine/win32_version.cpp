// Version resources: the machine's kernel32.dll carries the Windows build of
// the machine file (system.windows_build, system.windows_revision); no other
// file has a version resource.
#include "platform/win32_version.h"

#include <cstring>
#include <strings.h>

#include "platform/sim/machine/device_tree.h"
#include "platform/sim/machine/machine.h"

namespace plat {
namespace {

constexpr char kKernel32[] = "C:\\Windows\\System32\\kernel32.dll";
// The block: VS_VERSIONINFO's header (length, value length, type, the key
// "VS_VERSION_INFO" and padding to 4 bytes), then the fixed file information.
constexpr DWORD kFixedOffset = 40;
constexpr DWORD kBlockSize = kFixedOffset + sizeof(VS_FIXEDFILEINFO);

bool has_version(LPCWSTR file_name) {
  std::u16string wide;
  while (file_name && *file_name) wide.push_back(*file_name++);
  return ::strcasecmp(sim::to_utf8(wide).c_str(), kKernel32) == 0;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, DWORD* handle) {
  if (handle) *handle = 0;
  if (!has_version(file_name)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return kBlockSize;
}

BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD length, LPVOID data) {
  if (!has_version(file_name)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (!data || length < kBlockSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const sim::SystemConfig& system = sim::Machine::get().config().system;
  auto* block = static_cast<BYTE*>(data);
  std::memset(block, 0, kBlockSize);
  const WORD header[3] = {static_cast<WORD>(kBlockSize), sizeof(VS_FIXEDFILEINFO), 0};
  std::memcpy(block, header, sizeof header);
  std::memcpy(block + sizeof header, u"VS_VERSION_INFO", sizeof(u"VS_VERSION_INFO"));
  VS_FIXEDFILEINFO info{};
  info.dwSignature = VS_FFI_SIGNATURE;
  info.dwStrucVersion = 0x00010000;
  info.dwFileVersionMS = info.dwProductVersionMS = 0x000A0000;  // 10.0
  info.dwFileVersionLS = info.dwProductVersionLS = (system.windows_build << 16) | (system.windows_revision & 0xFFFF);
  info.dwFileOS = 0x00040004;  // NT, 32-bit Windows API
  info.dwFileType = 2;         // a DLL
  std::memcpy(block + kFixedOffset, &info, sizeof info);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length) {
  if (!block || !sub_block || sub_block[0] != u'\\' || sub_block[1] != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<BYTE*>(static_cast<const BYTE*>(block) + kFixedOffset);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

}  // namespace plat
