// The packed PCI location: (domain << 24) | (bus << 16) | (device << 8) | function,
// 17 significant domain bits, and its text form "dddd:bb:dd.f".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

std::string format_pci_bdf(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                           std::uint32_t function);

// The text form of a packed location.
std::string format_pci_location(std::uint64_t location);

// A device's location-information text ("PCI bus 3, device 0, function 0", or
// with a segment in front) to the packed location; 0 when the text does not match.
void parse_pci_location(std::u16string_view text, std::uint64_t& location);
