/*
 * Validates UTF-8 and makes other bytes visible in messages. One helper measures the sequence at a
 * position, answering 0 for a malformed one; the check stops there, while the escaper writes that
 * byte as hexadecimal and goes on.
 */
#include "client/pkg/common/utf8_text.h"

#include <fmt/format.h>

#include "client/pkg/common/printable_text.h"

namespace dravoctl::common {

namespace {

// The length of the well-formed sequence at `at`, or 0.
size_t SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Only the second byte's range depends on the lead; later bytes are 0x80 to 0xbf.
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    // Stray continuation bytes, the overlong leads 0xc0 and 0xc1, and anything above 0xf4.
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the reads below in
  // bounds.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  return length;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapedText(std::string_view text) {
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    if (length == 0) {
      // Moves on one byte only, so valid text after a broken lead survives: bytes e2 41 show as
      // "\xe2A".
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at++]));
      continue;
    }
    shown += PrintableText(text.substr(at, length));
    at += length;
  }
  return shown;
}

std::string CheckUtf8(const std::string& what, std::string_view text) {
  return IsUtf8(text) ? "" : what + " is not UTF-8 text: " + EscapedText(text);
}

}  // namespace dravoctl::common
