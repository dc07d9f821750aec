// Whether a machine-wide named mutex exists: how the client learns that a server runs,
// whatever port it listens on and however far its start has come.
//
//   if (windowslib::NamedMutexExists(dvapi::ServerInstanceMutexName)) refuse();
#pragma once

#include <string>

namespace dravoctl::windowslib {

// True unless the system answers that no mutex of that name exists: a mutex this account
// may not open is still held by someone.
bool NamedMutexExists(const std::u16string& name);

}  // namespace dravoctl::windowslib
