// Byte counts as people write and read them.
//
//   ParseSize("100MiB").value == 104857600;  ParseSize("1,500 kb").value == 1500000
//   SizeText(1600321314816) == "1.6 TB"
#pragma once

#include <cstdint>
#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::common {

// A number (commas only between thousands groups of its whole part, a decimal fraction
// allowed), optional blanks and an
// optional unit, in any letter case: none or "b" bytes; k, kb ... eb powers of 1000; ki, kib
// ... eib powers of 1024. The result is rounded down to whole bytes.
Result<std::uint64_t> ParseSize(const std::string& text);
// Under 10: the number and " B". Else divided by the largest power of 1000 not above it,
// rounded to one decimal, shown with it under 10 and without above: "1.6 TB", "15 TB".
std::string SizeText(std::uint64_t bytes);
// The same in powers of 1024 (B, KiB ... EiB): "2.0 GiB".
std::string BinarySizeText(std::uint64_t bytes);

}  // namespace dravoctl::common
