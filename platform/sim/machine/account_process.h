// The owner of a socket is the account that made it: Linux keeps that uid
// with the socket whichever processes its descriptors are handed to, and
// keeps no record of the process that made it. The TCP table reports such an
// owner as a process id that stands for the account, in a range of its own
// (Linux process ids stay below 2^22); OpenProcess opens it as a process
// running as that uid.
#pragma once

#include <cstdint>

#include "platform/win32_types.h"

namespace sim {

inline constexpr plat::DWORD kAccountProcessBase = 0x80000000u;

// 0 (no owner) for a uid the range cannot hold.
constexpr plat::DWORD account_process_id(std::uint32_t uid) {
  return uid < kAccountProcessBase ? kAccountProcessBase + uid : 0;
}
constexpr bool is_account_process_id(plat::DWORD pid) { return pid >= kAccountProcessBase; }
constexpr std::uint32_t account_of_process_id(plat::DWORD pid) { return pid - kAccountProcessBase; }

}  // namespace sim
