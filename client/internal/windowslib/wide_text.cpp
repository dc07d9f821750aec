/*
 * Converts between UTF-16 and UTF-8 and compares UTF-16 text without regard to case. Both
 * conversions call the system twice, first to measure and then to fill.
 */
#include "client/internal/windowslib/wide_text.h"

#include <locale.h>
#include <wctype.h>

#include "platform/win32_text.h"

namespace dravoctl::windowslib {

namespace {

// The Unicode case tables of the C library's UTF-8 locale, whatever the process's locale.
locale_t UnicodeLocale() {
  // Created once, on first use, and kept for the life of the process.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

wint_t Fold(char16_t c) {
  const locale_t locale = UnicodeLocale();
  // Without that locale only ASCII letters fold.
  if (!locale) return c < 0x80 ? ::towlower(c) : c;
  // Going through upper case first joins letters with two lower forms: final and medial sigma both
  // reach the capital, then the same small letter.
  return ::towlower_l(::towupper_l(c, locale), locale);
}

}  // namespace

std::string Utf8(const std::u16string& wide) {
  // The system call treats a zero length as an error, so empty text is answered here.
  if (wide.empty()) return "";
  const int length = plat::WideCharToMultiByte(plat::CP_UTF8, 0, wide.data(), int(wide.size()),
                                               nullptr, 0, nullptr, nullptr);
  // A failed measurement gives an empty string.
  std::string text(size_t(length > 0 ? length : 0), '\0');
  plat::WideCharToMultiByte(plat::CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), length,
                            nullptr, nullptr);
  return text;
}

std::u16string Wide(const std::string& text) {
  if (text.empty()) return u"";
  const int length =
      plat::MultiByteToWideChar(plat::CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::u16string wide(size_t(length > 0 ? length : 0), u'\0');
  plat::MultiByteToWideChar(plat::CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
  return wide;
}

bool EqualFold(const std::u16string& a, const std::u16string& b) {
  // Folding maps one unit to one unit, so texts of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

}  // namespace dravoctl::windowslib
