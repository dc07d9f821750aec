// A machine-wide named mutex taken for as long as the caller keeps the handle: how the client
// keeps a server from starting, whatever port it would listen on, while it changes what the
// server reads at its start.
//
//   std::unique_ptr<OwnedHandle> held = windowslib::TakeNamedMutex(dvapi::ServerInstanceMutexName);
//   if (!held) refuse();  // a server (or another client) holds it
#pragma once

#include <memory>
#include <string>

#include "client/internal/windowslib/owned_handle.h"

namespace dravoctl::windowslib {

// The creating handle, or null when the mutex exists already (or cannot be made: a mutex this
// account may not open is still held by someone). A later creator of the name is told
// ERROR_ALREADY_EXISTS until the handle is closed or the process ends.
std::unique_ptr<OwnedHandle> TakeNamedMutex(const std::u16string& name);

}  // namespace dravoctl::windowslib
