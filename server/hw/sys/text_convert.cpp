/*
 * Converts in two passes: the first asks for the size, the second fills a buffer of that size.
 * Text that cannot be sized comes back empty.
 */
#include "server/hw/sys/text_convert.h"

std::u16string to_wide_string(const std::string& text, unsigned code_page) {
  const int size = plat::MultiByteToWideChar(code_page, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return {};
  std::u16string wide(static_cast<std::size_t>(size), u'\0');
  plat::MultiByteToWideChar(code_page, 0, text.c_str(), -1, wide.data(), size);
  // The length -1 makes the size include the terminator: "abc" gives 4 and is cut back to 3.
  wide.resize(wide.find(u'\0'));
  return wide;
}

std::string to_narrow_string(const std::u16string& text, unsigned code_page) {
  const int size =
      plat::WideCharToMultiByte(code_page, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  plat::WideCharToMultiByte(code_page, 0, text.c_str(), -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(narrow.find('\0'));
  return narrow;
}
