// The Ping exchange's answer mask: the server answers a PingRequest's seed combined by
// exclusive-or with this value, and the client takes a server as present only when the
// answer is its seed combined the same way. Any non-zero value serves; client and server
// must agree, and a peer that echoes the seed unchanged is told apart.
#pragma once

#include <cstdint>

namespace dvapi {

inline constexpr std::uint32_t PingAnswerMask = 0x5EED0A5Fu;

}  // namespace dvapi
