#include "platform/win32_environment.h"

#include <array>
#include <atomic>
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

// Input, output and error, by STD_INPUT_HANDLE - selector. Only recorded: the
// process's descriptors 0 to 2 stay as they are.
std::array<std::atomic<HANDLE>, 3> std_handles{};

std::atomic<HANDLE>* std_handle_slot(DWORD selector) {
  const DWORD index = STD_INPUT_HANDLE - selector;
  return index < std_handles.size() ? &std_handles[index] : nullptr;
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

HANDLE GetStdHandle(DWORD std_handle) {
  std::atomic<HANDLE>* slot = std_handle_slot(std_handle);
  if (!slot) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return slot->load();
}

BOOL SetStdHandle(DWORD std_handle, HANDLE handle) {
  std::atomic<HANDLE>* slot = std_handle_slot(std_handle);
  if (!slot) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  slot->store(handle);
  return TRUE;
}

}  // namespace plat
