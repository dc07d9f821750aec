// UTF-8 and wide (UTF-16) text through the platform's code-page conversions.
#pragma once

#include <string>

#include "platform/win32_text.h"

using plat::CP_UTF8;

// Both convert a zero-terminated text; the result ends at its first zero character.
std::u16string to_wide_string(const std::string& text, unsigned code_page);
std::string to_narrow_string(const std::u16string& text, unsigned code_page);
