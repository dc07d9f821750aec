// Libraries loaded by name and their functions.
//
//   HMODULE lib = plat::LoadLibraryW(u"newdev.dll");
//   auto fn = reinterpret_cast<plat::DiInstallDeviceFn>(plat::GetProcAddress(lib, "DiInstallDevice"));
#pragma once

#include "platform/win32_types.h"

namespace plat {

using FARPROC = void (*)();

HMODULE LoadLibraryW(LPCWSTR file_name);
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL FreeLibrary(HMODULE module);

}  // namespace plat
