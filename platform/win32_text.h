// Conversions between multi-byte and wide (UTF-16) text.
//
// Only UTF-8 is a code page here. With a size of 0 the calls return the
// length the result needs, in characters of the target.
#pragma once

#include "platform/win32_types.h"

namespace plat {

inline constexpr UINT CP_UTF8 = 65001;

// `length` -1 converts up to and including the terminating zero.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR wide,
                        int wide_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int length, LPSTR text,
                        int text_size, LPCSTR default_char, BOOL* used_default_char);

}  // namespace plat
