// The process's environment variables and standard handles.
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

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The process's standard handles. Replacing one changes only what later callers
// of GetStdHandle get: the C runtime's streams keep writing where they did.
// A handle never set is null; an unknown selector answers INVALID_HANDLE_VALUE
// (GetStdHandle) or FALSE (SetStdHandle), with ERROR_INVALID_HANDLE.
HANDLE GetStdHandle(DWORD std_handle);
BOOL SetStdHandle(DWORD std_handle, HANDLE handle);

}  // namespace plat
