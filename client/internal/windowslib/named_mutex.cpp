/*
 * Uses a named mutex purely as a marker: its existence is what counts, so nobody waits for it or
 * owns it.
 */
#include "client/internal/windowslib/named_mutex.h"

#include "platform/win32_mutex.h"

namespace dravoctl::windowslib {

std::unique_ptr<OwnedHandle> TakeNamedMutex(const std::u16string& name) {
  auto mutex =
      std::make_unique<OwnedHandle>(plat::CreateMutexW(nullptr, plat::FALSE, name.c_str()));
  // A handle to an existing mutex is valid too, so the last error must decide; returning null
  // closes that handle.
  if (!mutex->valid() || plat::GetLastError() == plat::ERROR_ALREADY_EXISTS) return nullptr;
  return mutex;
}

}  // namespace dravoctl::windowslib
