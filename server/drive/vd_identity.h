// The identity values of virtual drives: the FNV-1a 64 hash their serials are
// made of, and the fixed bytes of their EUI-64 and NGUID.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Three bytes naming the maker at the front of the EUI-64 (and inside the
// NGUID): a locally administered company id, which no registered maker holds.
inline constexpr std::array<std::uint8_t, 3> kVdMakerId = {0x0A, 0xD5, 0x7E};
// The NGUID's first four bytes: "DRVO".
inline constexpr std::array<std::uint8_t, 4> kVdNguidPrefix = {0x44, 0x52, 0x56, 0x4F};

// 64-bit FNV-1a over the bytes of `text`.
constexpr std::uint64_t fnv1a_64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}
