// Libraries loaded by name: the machine has the device installation library
// and nothing else.
#include "platform/win32_library.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "platform/sim/machine/device_tree.h"
#include "platform/sim/machine/handles.h"
#include "platform/win32_newdev.h"

namespace plat {
namespace {

// Hands out module handles whose object carries no data: its type alone tells GetProcAddress() and
// FreeLibrary() that the handle came from LoadLibraryW(). Each load adds a handle of its own,
// which needs its own FreeLibrary().
struct ModuleObject final : sim::HandleObject {};

}  // namespace

HMODULE LoadLibraryW(LPCWSTR file_name) {
  std::u16string wide;
  while (file_name && *file_name) wide.push_back(*file_name++);
  const std::string name = sim::to_utf8(wide);
  // Case does not matter and the extension may be left out, but a name with a folder in front is
  // not found.
  if (::strcasecmp(name.c_str(), "newdev.dll") != 0 && ::strcasecmp(name.c_str(), "newdev") != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return sim::add_handle(std::make_shared<ModuleObject>());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (!sim::find_handle_as<ModuleObject>(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (proc_name && std::strcmp(proc_name, "DiInstallDevice") == 0)
    return reinterpret_cast<FARPROC>(&DiInstallDevice);
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (!sim::find_handle_as<ModuleObject>(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  sim::close_handle(module);
  return TRUE;
}

}  // namespace plat
