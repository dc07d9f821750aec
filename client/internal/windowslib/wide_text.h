// UTF-16 text of the platform's records and UTF-8 text of the client.
#pragma once

#include <string>

namespace dravoctl::windowslib {

std::string Utf8(const std::u16string& wide);
std::u16string Wide(const std::string& text);
// Case-insensitive equality by simple case folding of each character.
bool EqualFold(const std::u16string& a, const std::u16string& b);

}  // namespace dravoctl::windowslib
