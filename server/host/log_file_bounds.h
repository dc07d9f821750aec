// How large the server's log files grow: a file that reaches kLogFileBytes is
// moved aside as <name>.1.<ext> (older ones moving up, the one past kLogFiles
// dropped) and a new one begins.
#pragma once

#include <cstddef>

inline constexpr std::size_t kLogFileBytes = 104'857'600;
inline constexpr std::size_t kLogFiles = 7;
