#include "platform/win32_environment.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace plat {

namespace {

// The machine's program folder, as SHGetSpecialFolderPathA names it; a Windows
// process always has ProgramFiles set, a Linux one usually has not.
const char* machine_default(std::string_view name) {
  return name == "ProgramFiles" ? "C:\\Program Files" : nullptr;
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* value = name ? std::getenv(name) : nullptr;
  if (!value && name) value = machine_default(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const DWORD length = static_cast<DWORD>(std::strlen(value));
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, value, length + 1);
  return length;
}

}  // namespace plat
