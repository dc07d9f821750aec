/*
 * Converts the packed PCI location to text and Windows location texts to the packed form. The two
 * directions are not inverses: formatting writes hexadecimal fields, while parsing expects decimal
 * numbers after "PCI".
 */
#include "server/hw/pci/pci_location.h"

#include <regex>

#include <fmt/format.h>

// The widths are minimums: domain 0x10000 prints with five digits.
std::string format_pci_bdf(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                           std::uint32_t function) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", domain, bus, device, function);
}

std::string format_pci_location(std::uint64_t location) {
  return format_pci_bdf(static_cast<std::uint32_t>((location >> 24) & 0x1FFFF),
                        static_cast<std::uint32_t>((location >> 16) & 0xFF),
                        static_cast<std::uint32_t>((location >> 8) & 0xFF),
                        static_cast<std::uint32_t>(location & 0xFF));
}

void parse_pci_location(std::u16string_view text, std::uint64_t& location) {
  // Cleared first, so each early return leaves 0. A text for bus 0, device 0, function 0 gives 0
  // as well.
  location = 0;
  // Location texts are ASCII; a character outside it cannot match the pattern.
  std::string narrow;
  for (char16_t c : text) {
    if (c > 0x7F) return;
    narrow.push_back(static_cast<char>(c));
  }
  // With three numbers the first group backs off to empty and the segment becomes 0: "PCI bus 3,
  // device 0, function 0" gives 0x30000. With four, the first number is the segment.
  static const std::regex pattern(R"(^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$)");
  std::smatch m;
  if (!std::regex_match(narrow, m, pattern)) return;
  // Digit runs longer than a 64-bit number only keep their low bits, as the masks do.
  auto number = [](const std::string& digits) {
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
  };
  const std::uint64_t segment = number(m[1].str()) & 0x1FFFF;
  const std::uint64_t bus = number(m[2].str()) & 0xFF;
  const std::uint64_t device = number(m[3].str()) & 0xFF;
  const std::uint64_t function = number(m[4].str()) & 0xFF;
  location = (segment << 24) | (bus << 16) | (device << 8) | function;
}
