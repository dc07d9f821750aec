// The program's own module: the host path of the running program.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/sim/services/last_error.h"
#include "platform/sim/wide_text.h"
#include "platform/win32_module.h"

namespace plat {
namespace {

// The handle value of the program's module.
HMODULE own_module() { return reinterpret_cast<HMODULE>(std::uintptr_t{0x400000}); }

}  // namespace

// Only the program itself counts as a module: null gives its handle, and any name is reported as
// not found.
HMODULE GetModuleHandleW(LPCWSTR module_name) {
  return module_name ? sim::fail_with<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr) : own_module();
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  if (module && module != own_module()) return sim::fail_with<DWORD>(ERROR_MOD_NOT_FOUND, 0);
  char path[PATH_MAX];
  // readlink adds no terminator, so the text is delimited by the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) return sim::fail_with<DWORD>(ERROR_GEN_FAILURE, 0);
  const std::u16string wide = sim::to_utf16(std::string_view(path, static_cast<std::size_t>(n)));
  // Must come before the subtraction below, which would wrap around for a size of 0.
  if (size == 0) return sim::fail_with<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
  // One place is kept for the terminator. A path of 10 units with size 5 stores 4 units and a zero
  // and returns 5 with an error; size 11 stores it whole and returns 10.
  const std::size_t kept = std::min<std::size_t>(wide.size(), size - 1);
  std::copy_n(wide.data(), kept, file_name);
  file_name[kept] = 0;
  if (kept < wide.size()) return sim::fail_with<DWORD>(ERROR_INSUFFICIENT_BUFFER, size);
  return static_cast<DWORD>(kept);
}

}  // namespace plat
