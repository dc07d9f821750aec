// Named mutexes, machine-wide: one process creates the mutex, others learn that
// it exists. Closing the creator's handle (or ending its process) removes it.
//
//   HANDLE mutex = plat::CreateMutexW(nullptr, plat::FALSE, u"Global\\Name");
//   if (mutex && plat::GetLastError() == plat::ERROR_ALREADY_EXISTS) { /* taken */ }
//   ...
//   plat::CloseHandle(mutex);
#pragma once

#include "platform/win32_files.h"

namespace plat {

inline constexpr DWORD SYNCHRONIZE = 0x00100000;

// Creates the mutex of that name, or, when it exists, returns another handle to it
// with the last error ERROR_ALREADY_EXISTS. Null with the last error on failure.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* security, BOOL initial_owner, LPCWSTR name);

// A handle to the existing mutex of that name; null with ERROR_FILE_NOT_FOUND when
// no mutex of that name exists.
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);

}  // namespace plat
