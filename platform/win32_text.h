// Conversions between multi-byte and wide (UTF-16) text, and the system's
// texts of its error numbers.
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

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Only FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS into the
// caller's buffer: the text of a Win32 error number, ending in CR LF, zero
// terminated; returns its length without the terminator, or 0 with
// ERROR_MR_MID_NOT_FOUND for a number the system has no text for.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPSTR buffer, DWORD size, void* arguments);

}  // namespace plat
