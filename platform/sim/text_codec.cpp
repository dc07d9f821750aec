// UTF-8 <-> UTF-16 for the code-page calls; only CP_UTF8 exists here.
#include <string>

#include "platform/win32_text.h"

namespace plat {
namespace {

// Malformed input becomes U+FFFD, as the platform does without MB_ERR_INVALID_CHARS.
std::u16string utf8_to_utf16(const unsigned char* s, std::size_t n) {
  std::u16string out;
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    char32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { out.push_back(u'\uFFFD'); ++i; continue; }
    // The length test comes first, so the loop never reads past n. A character cut off by the end
    // of input, such as E2 82, gives one U+FFFD for each of its bytes.
    bool ok = i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // A refused sequence costs one byte rather than len, so a good character behind a bad lead
    // survives: C3 41 gives U+FFFD, then A.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Above 16 bits the code is split into a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // giving D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    // A pair is joined only when its low half lies within n, and ++i consumes that half; a lone
    // surrogate becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (cp >= 0xD800 && cp <= 0xDFFF)
      cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Size 0 asks for the needed length and leaves the buffer untouched, so it may be null then. A
// short buffer gets nothing rather than a cut text. The count is in units of the output, and no
// terminator is added beyond one converted from the input.
template <typename Out, typename Char>
int copy_out(const Out& converted, Char* buffer, int size) {
  const int needed = static_cast<int>(converted.size());
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  converted.copy(buffer, converted.size());
  return needed;
}

// Any negative size means zero-terminated: "ab" with -1 gives 3.
template <typename Char>
std::size_t input_length(const Char* text, int size) {
  if (size >= 0) return static_cast<std::size_t>(size);
  std::size_t n = 0;
  while (text[n]) ++n;
  return n + 1;  // the terminator is converted too
}

}  // namespace

// Empty input is refused and other input yields at least one unit, so a result of 0 always means
// failure. The flags are ignored.
int MultiByteToWideChar(unsigned code_page, DWORD, LPCSTR text, int text_size, LPWSTR wide,
                        int wide_size) {
  if (code_page != CP_UTF8 || !text || text_size == 0 || wide_size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto converted = utf8_to_utf16(reinterpret_cast<const unsigned char*>(text),
                                       input_length(text, text_size));
  return copy_out(converted, wide, wide_size);
}

// The default character and the used-default flag are ignored; the flag is not written.
int WideCharToMultiByte(unsigned code_page, DWORD, LPCWSTR wide, int wide_size, char* text,
                        int text_size, LPCSTR, BOOL*) {
  if (code_page != CP_UTF8 || !wide || wide_size == 0 || text_size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return copy_out(utf16_to_utf8(wide, input_length(wide, wide_size)), text, text_size);
}

}  // namespace plat
