// Conversions between the machine's UTF-8 texts and the platform's 16-bit wide
// texts, and the case-blind comparison the platform applies to names.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32_types.h"

namespace sim {

std::u16string to_utf16(std::string_view text);
std::string to_utf8(std::u16string_view text);

// A zero-terminated wide text as a view; null is the empty text.
std::u16string_view wide_view(const plat::WCHAR* text);

// Lower-cases ASCII letters; other characters stay.
std::string ascii_lower(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace sim
