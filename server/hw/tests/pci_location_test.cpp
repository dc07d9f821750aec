/*
 * Checks PCI locations packed in 64 bits, with the segment from bit 24, the bus from bit 16, the
 * device from bit 8 and the function lowest, both written as text and parsed from a description.
 */
#include "server/hw/pci/pci_location.h"

#include <gtest/gtest.h>

namespace {

TEST(PciLocation, TextForm) {
  EXPECT_EQ(format_pci_location((0x10000ull << 24) | (0x3b << 16) | (0 << 8) | 1), "10000:3b:00.1");
  EXPECT_EQ(format_pci_location((0xffull << 16) | (0x1e << 8) | 3), "0000:ff:1e.3");
  EXPECT_EQ(format_pci_bdf(0x1FFFF, 0, 0, 0), "1ffff:00:00.0");
}

TEST(PciLocation, ParsesLocationInformation) {
  struct Case { std::u16string text; std::uint64_t location; };
  const Case cases[] = {
      {u"PCI bus 3, device 0, function 0", 3ull << 16},
      {u"PCI Segment 2 bus 23, device 1, function 7", (2ull << 24) | (23 << 16) | (1 << 8) | 7},
      {u"PCI Segment 131072 bus 1, device 2, function 3", (1 << 16) | (2 << 8) | 3},  // 0x20000 masked
      {u"PCI bus 300, device 0, function 0", 44ull << 16},                          // low 8 bits
      {u"Bus 3, device 0, function 0", 0},
      {u"PCI bus 3, device 0", 0},
      {u"", 0},
  };
  for (const Case& c : cases) {
    // The preset shows that text which does not match sets the location to 0 instead of leaving it
    // unchanged.
    std::uint64_t location = 0xdead;
    parse_pci_location(c.text, location);
    EXPECT_EQ(location, c.location) << std::string(c.text.begin(), c.text.end());
  }
}

}  // namespace
