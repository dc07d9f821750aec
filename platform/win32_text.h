// Code-page conversions between narrow and wide (UTF-16) text.
#pragma once

#include "platform/win32_types.h"

namespace plat {

inline constexpr unsigned CP_UTF8 = 65001;

// Sizes count characters; -1 means zero-terminated (the terminator is then
// converted and counted). A zero output size asks for the needed size. 0 on failure.
int MultiByteToWideChar(unsigned code_page, DWORD flags, LPCSTR text, int text_size,
                        LPWSTR wide, int wide_size);
int WideCharToMultiByte(unsigned code_page, DWORD flags, LPCWSTR wide, int wide_size, char* text,
                        int text_size, LPCSTR default_char, BOOL* used_default_char);

}  // namespace plat
