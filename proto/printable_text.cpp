/*
 * Walks a text position by position, telling ASCII, well-formed UTF-8 sequences and stray bytes
 * apart, and passes the control characters to a replacement function while copying the rest.
 * PrintableText and LoggedText share that walk and differ in the function alone: a fixed mark, or
 * Escape's spelling of each byte.
 */
#include "proto/printable_text.h"

namespace dvapi {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t SequenceLength(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  // Leads 0x80-0xc1 give 0, as 0xc0 and 0xc1 could only begin overlong forms; 0xf5-0xff land in
  // the 3 branch here and are turned away by the next line.
  const size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if (!IsContinuation(static_cast<unsigned char>(text[at + i]))) return 0;
  return length;
}

// `text` with each control character's bytes replaced by `replace` of them.
template <class Replace>
std::string ReplaceControls(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f) {
      out += replace(text.substr(at, 1));
      ++at;
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      ++at;
      continue;
    }
    const size_t length = SequenceLength(text, at);
    if (length == 0) {
      // Moving on by one byte lets whatever follows a broken sequence be examined afresh: a
      // cut-off 0xe2 is kept, a lone 0x85 replaced.
      out += c <= 0x9f ? replace(text.substr(at, 1)) : std::string(1, char(c));
      ++at;
      continue;
    }
    // U+0085 is 0xc2 0x85, and both bytes go to replace together: one "?" from PrintableText,
    // "\xc2\x85" from LoggedText.
    const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
    out += c1 ? replace(text.substr(at, length)) : std::string(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string Escape(std::string_view control) {
  if (control == "\n") return "\\n";
  if (control == "\r") return "\\r";
  if (control == "\t") return "\\t";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char byte : control) {
    const unsigned char b = static_cast<unsigned char>(byte);
    out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
  }
  return out;
}

}  // namespace

std::string PrintableText(std::string_view text) {
  return ReplaceControls(text, [](std::string_view) { return std::string("?"); });
}

std::string LoggedText(std::string_view text) { return ReplaceControls(text, Escape); }

}  // namespace dvapi
