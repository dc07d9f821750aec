#include "platform/win32_text.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/sim/machine/device_tree.h"

namespace plat {
namespace {

template <class T>
int copy_out(const std::basic_string<T>& text, T* out, int size) {
  if (size == 0) return static_cast<int>(text.size());
  if (!out || size < static_cast<int>(text.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), out);
  return static_cast<int>(text.size());
}

template <class T>
std::basic_string<T> input(const T* text, int length) {
  if (length >= 0) return std::basic_string<T>(text, static_cast<std::size_t>(length));
  std::basic_string<T> s(text);
  s.push_back(T{});  // -1 converts the terminator too
  return s;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR text, int length, LPWSTR wide, int wide_size) {
  if (code_page != CP_UTF8 || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copy_out(sim::to_utf16(input(text, length)), wide, wide_size);
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR wide, int length, LPSTR text, int text_size, LPCSTR,
                        BOOL* used_default_char) {
  if (code_page != CP_UTF8 || !wide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (used_default_char) *used_default_char = FALSE;
  return copy_out(sim::to_utf8(input(wide, length)), text, text_size);
}

}  // namespace plat
