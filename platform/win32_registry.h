// The registry: keys under HKEY_LOCAL_MACHINE holding typed values.
//
//   plat::DWORD mode = 0, size = sizeof mode;
//   plat::LSTATUS rc = plat::RegGetValueA(plat::HKEY_LOCAL_MACHINE, R"(SYSTEM\...)", "HwSchMode",
//                                         plat::RRF_RT_REG_DWORD, nullptr, &mode, &size);
//
// Every call returns a Win32 error number (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for
// a missing key or value, ...); none sets the thread's last error. Key paths and
// value names are compared without regard to case.
#pragma once

#include "platform/win32_types.h"

namespace plat {

struct HKEY__;
using HKEY = HKEY__*;
using LSTATUS = LONG;
using REGSAM = DWORD;

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_QWORD = 11;

// RegGetValueA flags: the accepted types, and no expansion of environment texts.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;

// Key options, access rights and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Reads a value of `key`\`sub_key` (sub_key may be null). With `data` null only
// the size is returned; a buffer that is too small gives ERROR_MORE_DATA and the
// size needed; a type outside `flags` gives ERROR_UNSUPPORTED_TYPE.
LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value, DWORD flags, DWORD* type,
                     LPVOID data, DWORD* data_size);
// Opens `key`\`sub_key`, creating it when absent. `security_attributes` must be null.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options,
                        REGSAM desired_access, LPVOID security_attributes, HKEY* result,
                        DWORD* disposition);
// Needs KEY_SET_VALUE on the key.
LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD data_size);
LSTATUS RegCloseKey(HKEY key);

}  // namespace plat
