// Unix seconds as the pages show them: local time with the zone's offset and name,
// "2024-03-05 14:07:09 +0100 CET".
#pragma once

#include <cstdint>
#include <string>

namespace dravoctl::dvoutput {

std::string LocalTimeText(std::int64_t unix_seconds);

}  // namespace dravoctl::dvoutput
