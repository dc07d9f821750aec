// A PCI function's location: domain, bus, device, function.
//
// Packed as (domain << 24) | (bus << 16) | (device << 8) | function, written
// "%.4x:%.2x:%.2x.%.1x" (domain masked to 17 bits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct PciLocation {
  std::uint32_t domain = 0;
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;

  std::uint64_t packed() const {
    return (std::uint64_t{domain} << 24) | (std::uint64_t{bus} << 16) |
           (std::uint64_t{device} << 8) | function;
  }
  static PciLocation unpack(std::uint64_t packed);
  std::string text() const;
  // The device's location information text, as the platform shows it.
  std::u16string location_info() const;
  // "dddd:bb:dd.f"; nothing when the text is not of that form.
  static std::optional<PciLocation> parse(std::string_view text);

  friend bool operator==(const PciLocation&, const PciLocation&) = default;
};

}  // namespace sim
