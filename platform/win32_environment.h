// The process's environment variables.
//
//   char value[MAX_PATH];
//   DWORD n = plat::GetEnvironmentVariableA("ProgramFiles", value, sizeof value);
//   if (n == 0 || n >= sizeof value) ...  // unset, or the buffer is too small
#pragma once

#include "platform/win32_types.h"

namespace plat {

// Copies the variable's value and its terminating zero into `buffer` and returns the
// value's length. When `size` is too small, returns the size the value needs (its
// terminating zero included) and leaves the buffer alone. An unset variable answers 0
// with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

}  // namespace plat
