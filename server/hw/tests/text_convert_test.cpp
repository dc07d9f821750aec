/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, including malformed input.
 */
#include "server/hw/sys/text_convert.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConvert, RoundTripsAndStopsAtZero) {
  const std::string samples[] = {"", "PCI bus 3", "Grüße", "€ 100", "\xF0\x9F\x92\xBE disk"};
  for (const std::string& s : samples) EXPECT_EQ(to_narrow_string(to_wide_string(s, CP_UTF8), CP_UTF8), s);
  EXPECT_EQ(to_wide_string("\xF0\x9F\x92\xBE", CP_UTF8).size(), 2u);  // surrogate pair
  // The explicit length 5 keeps the zero inside the string; the conversion stops there.
  EXPECT_EQ(to_narrow_string(std::u16string(u"ab\0cd", 5), CP_UTF8), "ab");
  EXPECT_EQ(to_wide_string("bad \xFF byte", CP_UTF8), u"bad \uFFFD byte");
}

}  // namespace
