// The program's own module: its instance handle and its file name.
//
//   plat::WCHAR path[260];
//   plat::DWORD n = plat::GetModuleFileNameW(nullptr, path, 260);  // 0 on failure
#pragma once

#include "platform/win32_types.h"

namespace plat {

using HINSTANCE = HMODULE;

// Only the program's own module is known: `module_name` must be null.
HMODULE GetModuleHandleW(LPCWSTR module_name);

// The full path of the program file, zero-terminated. Returns its length; a
// buffer that is too small gets the truncated path, `size` is returned and the
// last error is ERROR_INSUFFICIENT_BUFFER. On this machine the path is the
// program's host path.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);

}  // namespace plat
