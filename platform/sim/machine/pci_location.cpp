/*
 * Converts a PCI location between its fields, its packed number and its texts; parse() reads back
 * what text() writes for a location within PCI's ranges.
 */
#include "platform/sim/machine/pci_location.h"

#include <cstdio>

namespace sim {

PciLocation PciLocation::unpack(std::uint64_t packed) {
  // Mirrors the shifts of packed(): 0x01030200 is domain 1, bus 3, device 2, function 0.
  return {static_cast<std::uint32_t>((packed >> 24) & 0x1FFFF),
          static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 8),
          static_cast<std::uint8_t>(packed)};
}

std::string PciLocation::text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4x:%.2x:%.2x.%.1x", domain & 0x1FFFF, bus, device, function);
  return buf;
}

std::u16string PciLocation::location_info() const {
  char buf[96];
  if (domain == 0)
    std::snprintf(buf, sizeof buf, "PCI bus %u, device %u, function %u", bus, device, function);
  else
    std::snprintf(buf, sizeof buf, "PCI segment %u, bus %u, device %u, function %u", domain, bus,
                  device, function);
  std::u16string out;
  // The text is plain ASCII, so widening each char is enough.
  for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

std::optional<PciLocation> PciLocation::parse(std::string_view text) {
  unsigned domain, bus, device, function;
  int used = 0;
  const std::string s(text);
  // %n stores how much was consumed, and comparing it with the length rejects trailing text:
  // "0000:03:00.0z" fills all four fields but stops at 12 of 13.
  if (std::sscanf(s.c_str(), "%x:%x:%x.%x%n", &domain, &bus, &device, &function, &used) != 4 ||
      used != static_cast<int>(s.size()) || domain > 0x1FFFF || bus > 0xFF || device > 0x1F ||
      function > 7)
    return std::nullopt;
  return PciLocation{domain, static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                     static_cast<std::uint8_t>(function)};
}

}  // namespace sim
