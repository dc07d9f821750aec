// Token encoding and decoding of the TCG data stream, and decoding of
// malformed input: each case is decoded from an exact-size heap copy, so a read
// past the input shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/drive/opal/opal_packet_headers.h"
#include "server/drive/opal/opal_tokens.h"
#include "server/drive/opal/opal_uid_tables.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns tokens into bytes and back and compares both sides with literal wire forms. This helper
// offers eight spare bytes and trims to what Encode returns, while expect_refused_one_short()
// offers one byte too few and looks for stray writes. The later tests cover atoms, nested lists
// and named values, the three packet headers, and input that a list must reject as a whole.
Bytes encode(const COpalData& token) {
  Bytes out(token.EncodedLength() + 8, 0xEE);
  out.resize(token.Encode(out.data(), static_cast<std::uint32_t>(out.size())));
  return out;
}

// Every encoder refuses one byte short of room and writes nothing.
void expect_refused_one_short(const COpalData& token) {
  // The token must encode to at least one byte: for an empty one, need - 1 would wrap round to a
  // huge capacity.
  const std::uint32_t need = token.EncodedLength();
  // The vector has the full size although Encode is told one less, so a write to the last byte
  // stays inside it and shows in the comparison.
  Bytes out(need, 0xEE);
  EXPECT_EQ(token.Encode(out.data(), need - 1), 0u);
  EXPECT_EQ(out, Bytes(need, 0xEE));
}

// A tiny atom holds six bits, so 63 is the last value that fits in one byte and 64 becomes 81 40.
// Byte strings of length 0 and of more than 32 bytes encode to nothing.
TEST(OpalTokens, AtomsEncodeAsTheirKind) {
  const std::uint8_t bytes32[32] = {1, 2, 3};
  const std::uint8_t bytes15[15] = {9};
  struct Case {
    const char* what;
    COpalDataAtom atom;
    Bytes wire;
  } cases[] = {
      {"tiny 7", COpalDataAtom(std::uint8_t{7}), {0x07}},
      {"tiny 0", COpalDataAtom(std::uint8_t{0}), {0x00}},
      {"one byte of 64 keeps its header", COpalDataAtom(std::uint8_t{64}), {0x81, 0x40}},
      {"u32 257", COpalDataAtom::Uint32(257), {0x84, 0x00, 0x00, 0x01, 0x01}},
      {"uid", COpalDataAtom(OpalUidTable().at(kOpalUidAdmin1)), {0xA8, 0, 0, 0, 0x09, 0, 0x01, 0, 0x01}},
      {"empty string", COpalDataAtom(bytes32, 0), {}},
      {"33-byte string", COpalDataAtom(bytes32, 33), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.atom), c.wire) << c.what;

  const Bytes medium = encode(COpalDataAtom(bytes32, 32));
  ASSERT_EQ(medium.size(), 34u);
  // A medium atom has a two-byte header with the length in the second byte: 0x20 is 32, which
  // makes 34 bytes in all.
  EXPECT_EQ(medium[0], 0xD0);
  EXPECT_EQ(medium[1], 0x20);
  EXPECT_EQ(0, std::memcmp(medium.data() + 2, bytes32, 32));
  // Fifteen is the longest string a one-byte header can describe: 0xA0 | 15 = 0xAF.
  const Bytes short15 = encode(COpalDataAtom(bytes15, 15));
  ASSERT_EQ(short15.size(), 16u);
  EXPECT_EQ(short15[0], 0xAF);
}

TEST(OpalTokens, DecodedAtomsEncodeBack) {
  for (const Bytes& wire : {Bytes{0x84, 0x00, 0x00, 0x01, 0x01}, Bytes{0x03}, Bytes{0x82, 0x12, 0x34},
                            Bytes{0xA2, 0xAB, 0xCD}}) {
    COpalDataAtom atom;
    EXPECT_EQ(atom.Decode(wire.data(), static_cast<std::uint32_t>(wire.size())), wire.size());
    EXPECT_EQ(encode(atom), wire);
  }
  COpalDataAtom tiny;
  const std::uint8_t three = 0x03;
  tiny.Decode(&three, 1);
  // A decoded tiny atom reports the header of a one-byte integer, yet it encodes back to the
  // single byte 03, as the loop above shows. header() is therefore not always the byte that was on
  // the wire.
  EXPECT_EQ(tiny.header(), 0x81);
  EXPECT_EQ(tiny.uint_value(), 3u);
  COpalDataAtom u32;
  const Bytes wire = {0x84, 0x00, 0x00, 0x01, 0x01};
  u32.Decode(wire.data(), 5);
  EXPECT_EQ(u32.uint_value(), 257u);
}

TEST(OpalTokens, ListsAndNamedValues) {
  COpalList empty;
  EXPECT_EQ(encode(empty), (Bytes{0xF0, 0xF1}));
  const COpalNamePair pair(COpalDataAtom(std::uint8_t{1}), empty);
  EXPECT_EQ(encode(pair), (Bytes{0xF2, 0x01, 0xF0, 0xF1, 0xF3}));

  COpalList nested;
  nested.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::Uint32(9)));
  // The list takes ownership of what is appended, so the local pair goes in as a clone.
  nested.Append(Clone(pair));
  // Twelve bytes: F0, the integer 84 00 00 00 09, the pair F2 01 F0 F1 F3, and F1.
  const Bytes wire = encode(nested);
  COpalList back;
  EXPECT_EQ(back.Decode(wire.data(), static_cast<std::uint32_t>(wire.size())), wire.size());
  EXPECT_EQ(encode(back), wire);
  // Encoding the clone shows that the copy reaches the nested elements too.
  EXPECT_EQ(encode(*Clone(back)), wire);
}

TEST(OpalTokens, EveryEncoderRefusesOneByteShort) {
  const std::uint8_t bytes32[32] = {};
  COpalList list;
  list.Append(std::make_unique<COpalDataAtom>(std::uint8_t{5}));
  const COpalNamePair pair(COpalDataAtom(std::uint8_t{3}), COpalDataAtom(OpalUidTable().at(kOpalUidSmuid)));
  for (const COpalData* token : std::initializer_list<const COpalData*>{
           &list, &pair, new COpalDataAtom(bytes32, 32), new COpalDataAtom(std::uint8_t{1})}) {
    expect_refused_one_short(*token);
    // Two of the four tokens are locals; only the two made with new may be deleted.
    if (token != &list && token != &pair) delete token;
  }

  // Sized for the largest of the three headers, which need 20, 24 and 12 bytes.
  std::uint8_t out[24];
  EXPECT_EQ(EncodeComPacketHeader({}, out, 19), 0u);
  EXPECT_EQ(EncodePacketHeader({}, out, 23), 0u);
  EXPECT_EQ(EncodeSubPacketHeader({}, out, 11), 0u);
  EXPECT_EQ(EncodeComPacketHeader({}, out, 20), 20u);
  EXPECT_EQ(EncodePacketHeader({}, out, 24), 24u);
  EXPECT_EQ(EncodeSubPacketHeader({}, out, 12), 12u);
}

TEST(OpalTokens, HeadersAreBigEndian) {
  OpalComPacketHeader h;
  h.comid = 0x07FE;
  h.length = 0x01020304;
  std::uint8_t out[20];
  EncodeComPacketHeader(h, out, sizeof out);
  EXPECT_EQ(Bytes(out + 4, out + 6), (Bytes{0x07, 0xFE}));
  EXPECT_EQ(Bytes(out + 16, out + 20), (Bytes{1, 2, 3, 4}));
}

TEST(OpalTokens, MalformedInputDecodesToNothing) {
  // Nine lists inside one another, each properly closed, so only the depth is wrong. Eight levels
  // are the limit and still decode further down.
  Bytes nine_deep(9, 0xF0);
  nine_deep.insert(nine_deep.end(), 9, 0xF1);
  Bytes eight_deep(8, 0xF0);
  eight_deep.insert(eight_deep.end(), 8, 0xF1);
  Bytes medium40 = {0xF0, 0xD0, 40};
  medium40.insert(medium40.end(), 40, 0x11);
  // Closing the list leaves the atom's length of 40 as the only thing wrong with this input.
  medium40.push_back(0xF1);
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"truncated atom", {0xF0, 0x84, 0x00, 0x01}},
      {"truncated medium header", {0xF0, 0xD0}},
      {"40-byte medium atom", medium40},
      {"reserved short atom 0xB5", {0xF0, 0xB5, 1, 2, 3, 4, 5, 0xF1}},
      {"reserved atom byte", {0xF0, 0xE5, 0xF1}},
      {"long atom", {0xF0, 0xE0, 0x00, 0x00, 0x01, 0x00, 0xF1}},
      {"unterminated list", {0xF0, 0x01, 0x02}},
      {"unterminated named value", {0xF0, 0xF2, 0x01, 0x02}},
      {"named value without a value", {0xF0, 0xF2, 0x01, 0xF3, 0xF1}},
      {"nesting 9 deep", nine_deep},
      {"stray end of data", {0xF0, 0x01, 0xF9, 0xF1}},
  };
  for (const Case& c : cases) {
    auto exact = std::make_unique<std::uint8_t[]>(c.wire.size());
    std::memcpy(exact.get(), c.wire.data(), c.wire.size());
    COpalList list;
    EXPECT_EQ(list.Decode(exact.get(), static_cast<std::uint32_t>(c.wire.size())), 0u) << c.what;
    // Elements read before the error must not remain: F0 01 02 holds two good atoms but no end,
    // and the list stays empty.
    EXPECT_EQ(list.count(), 0u) << c.what;
  }
  COpalList deep;
  EXPECT_EQ(deep.Decode(eight_deep.data(), 16), 16u);

  const std::uint8_t b5[] = {0xB5};
  COpalDataAtom atom;
  EXPECT_EQ(atom.Decode(b5, 1), 0u);
  // With length 0 there is not even a header byte to look at, and the result is again 0.
  EXPECT_EQ(atom.Decode(b5, 0), 0u);
}

}  // namespace
