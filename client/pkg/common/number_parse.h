// The client's integer parser, for arguments and flag values.
//
// Base 0 detects the base from a prefix: "0x" hexadecimal, "0b" binary, "0o" or a
// leading "0" octal, else decimal. A refusal names the parser and the text:
// `ParseInt: parsing "x": invalid syntax`, `ParseUint: parsing "300": value out of range`.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/pkg/common/error.h"

namespace dravoctl::common {

// An optional sign, then digits of the base; the value must fit `bits` signed bits.
Result<std::int64_t> ParseSigned(std::string_view text, int base, int bits);
// Digits of the base, no sign; the value must fit `bits` unsigned bits.
Result<std::uint64_t> ParseUnsigned(std::string_view text, int base, int bits);

}  // namespace dravoctl::common
