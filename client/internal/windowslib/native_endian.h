// The byte order of the records the client reads from disks: little-endian, whatever the
// host's order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravoctl::windowslib::NativeEndian {

inline std::uint32_t Uint32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

inline std::uint64_t Uint64(const std::uint8_t* bytes) {
  return std::uint64_t{Uint32(bytes + 4)} << 32 | Uint32(bytes);
}

inline void PutUint32(std::uint8_t* bytes, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void PutUint64(std::uint8_t* bytes, std::uint64_t value) {
  PutUint32(bytes, static_cast<std::uint32_t>(value));
  PutUint32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace dravoctl::windowslib::NativeEndian
