#include "client/internal/windowslib/named_mutex.h"

#include "client/internal/windowslib/owned_handle.h"
#include "platform/win32_mutex.h"

namespace dravoctl::windowslib {

bool NamedMutexExists(const std::u16string& name) {
  const OwnedHandle mutex(plat::OpenMutexW(plat::SYNCHRONIZE, plat::FALSE, name.c_str()));
  return mutex.valid() || plat::GetLastError() != plat::ERROR_FILE_NOT_FOUND;
}

}  // namespace dravoctl::windowslib
