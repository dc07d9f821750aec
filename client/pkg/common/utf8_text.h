// Text the server's messages can carry: their text fields must be UTF-8, and a request
// holding anything else is not sent at all, so the client refuses such an argument first.
//
//   IsUtf8("nqn.\xff")          // false
//   EscapedText("nqn.\xff")     // "nqn.\\xff"
#pragma once

#include <string>
#include <string_view>

namespace dravoctl::common {

// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);
// The text for a message: each byte outside a well-formed sequence as "\xNN", the rest as
// PrintableText shows it.
std::string EscapedText(std::string_view text);
// Empty when the text is UTF-8, else the refusal naming it: "<what> is not UTF-8 text: <text>".
std::string CheckUtf8(const std::string& what, std::string_view text);

}  // namespace dravoctl::common
