// The unlock's three commands byte for byte, and the two reply forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/drive/opal/opal_commands.h"
#include "server/drive/opal/opal_responses.h"
#include "server/drive/opal/opal_uid_tables.h"
#include "server/hw/tests/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the commands' encoded bytes against vectors assembled here, then feeds hand-made replies
// to the two response parsers. In both directions the payload starts at offset 56, behind headers
// of 20, 24 and 12 bytes. On the sending side encode() yields the exact wire bytes of a built
// command. On the receiving side sync_session() builds a session reply's payload and transfer()
// puts the headers in front of it.
constexpr std::int32_t kComid = 0x07FE;

// Encode's return value trims the buffer, so a refused command, which returns 0, comes back as an
// empty vector.
Bytes encode(COpalCommand& command) {
  Bytes out(4096, 0);
  out.resize(command.Encode(out.data(), 4096));
  return out;
}

// Widening before the shift keeps a top byte of 0x80 or more out of an int's sign bit. There is no
// bounds check: at + 3 must lie inside b.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void append_uid(Bytes& b, const OpalUid& uid) {
  // 0xA8 heads a byte string whose low four bits give its length, here the eight bytes of a UID.
  b.push_back(0xA8);
  b.insert(b.end(), uid.begin(), uid.end());
}

// A received transfer around `payload`, in a 4096-byte buffer.
Bytes transfer(const Bytes& payload, std::uint32_t tsn = 0, std::uint32_t hsn = 0) {
  Bytes out(4096, 0);
  // Rounds up to a multiple of four: 8 stays 8, 9 becomes 12. Only the ComPacket length counts
  // this padding; the SubPacket length below keeps the true size.
  const std::uint32_t padded = static_cast<std::uint32_t>((payload.size() + 3) & ~std::size_t{3});
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // This length counts what follows the 20-byte ComPacket header: 24 + 12 bytes of inner headers,
  // then the padded payload. Eight payload bytes give 44.
  put(16, 36 + padded);
  put(20, tsn);
  put(24, hsn);
  put(44 + 8, static_cast<std::uint32_t>(payload.size()));
  // The buffer does not grow, so a payload may have at most 4040 bytes.
  std::memcpy(out.data() + 56, payload.data(), payload.size());
  return out;
}

// F8 SMUID SyncSession F0 <args> F1 F9 F0 <status> 00 00 F1
Bytes sync_session(const Bytes& args, std::uint8_t status) {
  Bytes p = {0xF8};
  append_uid(p, OpalUidTable().at(kOpalUidSmuid));
  append_uid(p, {0, 0, 0, 0, 0, 0, 0xFF, 0x03});
  p.push_back(0xF0);
  p.insert(p.end(), args.begin(), args.end());
  // The status goes in as a one-byte tiny atom, so it has to be below 0x40.
  p.insert(p.end(), {0xF1, 0xF9, 0xF0, status, 0x00, 0x00, 0xF1});
  return p;
}

// Two four-byte integers: host session number 257, then TPer session number 0x1001.
const Bytes kHsnTsn = {0x84, 0x00, 0x00, 0x01, 0x01, 0x84, 0x00, 0x00, 0x10, 0x01};

TEST(OpalCommands, StartSessionWithAKeyIs148Bytes) {
  CCmdStartSession command(kComid);
  ASSERT_EQ(command.BuildArgs(257, kOpalUidLockingSp, kOpalUidAdmin1, 1, "drive key"), 0);
  // Of the 91 bytes, 37 are the named challenge: F2 00 D0 20, 32 bytes of data and F3. One pad
  // byte makes 92, and 56 bytes of headers bring the transfer to 148.
  EXPECT_EQ(command.PayloadLength(), 91u);
  const Bytes wire = encode(command);
  ASSERT_EQ(wire.size(), 148u);
  EXPECT_EQ(wire[4], 0x07);
  EXPECT_EQ(wire[5], 0xFE);
  // Each outer length leaves out its own header and what precedes it: 148 - 20 = 128 and 148 - 44
  // = 104. The SubPacket's 91 leaves out the pad byte too.
  EXPECT_EQ(be32(wire, 16), 128u);  // ComPacket length
  EXPECT_EQ(be32(wire, 20), 0u);    // TSN and HSN: to the session manager
  EXPECT_EQ(be32(wire, 24), 0u);
  EXPECT_EQ(be32(wire, 40), 104u);  // Packet length
  EXPECT_EQ(be32(wire, 52), 91u);   // SubPacket length

  Bytes expected = {0xF8};
  append_uid(expected, OpalUidTable().at(kOpalUidSmuid));
  append_uid(expected, OpalMethodTable().at(kOpalMethodStartSession));
  expected.insert(expected.end(), {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01});
  append_uid(expected, OpalUidTable().at(kOpalUidLockingSp));
  expected.insert(expected.end(), {0x01, 0xF2, 0x00, 0xD0, 0x20});
  const std::size_t challenge = expected.size();
  expected.resize(expected.size() + 32);
  // The challenge is copied from the wire itself, so the comparison below proves its place and
  // length but not its value. The last check of the test at least rules out 32 zero bytes.
  std::memcpy(expected.data() + challenge, wire.data() + 56 + challenge, 32);
  expected.insert(expected.end(), {0xF3, 0xF2, 0x03});
  append_uid(expected, OpalUidTable().at(kOpalUidAdmin1));
  expected.insert(expected.end(), {0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1, 0x00});
  EXPECT_EQ(Bytes(wire.begin() + 56, wire.end()), expected);
  EXPECT_NE(Bytes(wire.begin() + 56 + challenge, wire.begin() + 56 + challenge + 32), Bytes(32, 0));
}

TEST(OpalCommands, ExactLengthsAndTheCapacityRule) {
  CCmdStartSession keyless(kComid);
  ASSERT_EQ(keyless.BuildArgs(257, kOpalUidLockingSp, kOpalUidAdmin1, 1, ""), 0);
  // Without a key the whole named challenge is dropped: 91 - 37 = 54, padded to 56, plus 56 of
  // headers makes 112.
  EXPECT_EQ(keyless.PayloadLength(), 54u);
  EXPECT_EQ(encode(keyless).size(), 112u);

  // The constructor takes the host session number first, while the Packet header carries the TPer
  // session number first, at offset 20.
  CLockGlobalRange set(257, 0x1001, kComid);
  set.BuildArgs(0, 0);
  const Bytes set_wire = encode(set);
  ASSERT_EQ(set_wire.size(), 96u);
  EXPECT_EQ(be32(set_wire, 20), 0x1001u);
  EXPECT_EQ(be32(set_wire, 24), 257u);
  Bytes set_payload = {0xF8};
  append_uid(set_payload, OpalUidTable().at(kOpalUidLockingGlobalRange));
  append_uid(set_payload, OpalMethodTable().at(kOpalMethodSet));
  // Both arguments are zero, so these bytes do not tell which of them goes under name 7 and which
  // under 8.
  set_payload.insert(set_payload.end(), {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00,
                                         0xF3, 0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  EXPECT_EQ(Bytes(set_wire.begin() + 56, set_wire.end()), set_payload);

  CCmdEndSession end(257, 0x1001, kComid);
  const Bytes end_wire = encode(end);
  ASSERT_EQ(end_wire.size(), 60u);
  // The payload is this one byte, padded to four: 56 + 4 = 60, so the outer lengths are 60 - 20 =
  // 40 and 60 - 44 = 16.
  EXPECT_EQ(end_wire[56], 0xFA);
  EXPECT_EQ(be32(end_wire, 16), 40u);
  EXPECT_EQ(be32(end_wire, 40), 16u);

  // c + 44 bytes are needed: one fewer writes nothing.
  struct Case {
    COpalCommand* command;
    std::uint32_t total;
  } cases[] = {{&keyless, 112}, {&set, 96}, {&end, 60}};
  for (const Case& c : cases) {
    // The fill differs from zero, so even a stray zero byte written by a refused Encode would
    // show.
    Bytes out(c.total, 0xEE);
    EXPECT_EQ(c.command->Encode(out.data(), c.total - 1), 0u);
    EXPECT_EQ(out, Bytes(c.total, 0xEE));
  }
}

// 0x3F is the result when no status can be read, as opposed to one the drive sent. A status is
// looked for only behind the end-of-data byte F9, and it may be a tiny atom or a short one: 81 0C
// gives 12.
TEST(OpalResponses, MethodStatusLists) {
  struct Case {
    const char* what;
    Bytes payload;
    std::int32_t status;
  } cases[] = {
      {"success", {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0},
      {"not authorized", {0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, 1},
      {"status as a short atom", {0xF0, 0xF1, 0xF9, 0xF0, 0x81, 0x0C, 0x00, 0x00, 0xF1}, 0x0C},
      {"results before the status", {0xF0, 0xF2, 0x07, 0x01, 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0},
      {"no end of data", {0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0x3F},
      {"not a list", {0xF8, 0x00}, 0x3F},
      {"empty status list", {0xF0, 0xF1, 0xF9, 0xF0, 0xF1}, 0x3F},
  };
  for (const Case& c : cases) EXPECT_EQ(COpalMethodResp(transfer(c.payload).data(), 4096).Status(), c.status) << c.what;
}

TEST(OpalResponses, ComPacketLengthsOutsideTheBufferAreNoReply) {
  Bytes reply = transfer({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
  // Shows that the reply is good before its length is changed, so the refusals below come from the
  // length alone.
  ASSERT_EQ(COpalMethodResp(reply.data(), 4096).Status(), 0);
  // 35 is one less than the two inner headers need. 4077 + 20 = 4097 is one past the buffer.
  // 0xFFFFFFFF would wrap to 19 if the 20 were added in 32 bits.
  for (std::uint32_t length : {0u, 1u, 35u, 4077u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 4; ++i) reply[16 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    EXPECT_EQ(COpalMethodResp(reply.data(), 4096).Status(), 0x3F) << length;
  }
}

TEST(OpalResponses, TperSessionNumberIsTheSecondPositionalInteger) {
  // The named values hold integers too, 30000 and 4096, which must not be taken for positional
  // ones.
  Bytes with_named = kHsnTsn;
  with_named.insert(with_named.end(), {0xF2, 0x03, 0x84, 0x00, 0x00, 0x75, 0x30, 0xF3, 0xF2, 0x04, 0x82, 0x10,
                                       0x00, 0xF3});
  // Equal numbers show that the TSN is found by position, not by differing from the HSN.
  Bytes tsn_equals_hsn = {0x84, 0x00, 0x00, 0x01, 0x01, 0x84, 0x00, 0x00, 0x01, 0x01};
  struct Case {
    const char* what;
    Bytes args;
    bool found;
    std::uint32_t tsn;
  } cases[] = {
      {"HSN then TSN", kHsnTsn, true, 0x1001},
      {"named values after the TSN", with_named, true, 0x1001},
      {"TSN equal to the HSN", tsn_equals_hsn, true, 257},
      {"tiny TSN", {0x84, 0x00, 0x00, 0x01, 0x01, 0x05}, true, 5},
      {"no TSN", {0x84, 0x00, 0x00, 0x01, 0x01}, false, 0},
      {"only named values", {0xF2, 0x03, 0x01, 0xF3}, false, 0},
      {"unsupported integer in the TSN's place", {0x84, 0x00, 0x00, 0x01, 0x01, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       false, 0},
      {"byte string in the TSN's place", {0x84, 0x00, 0x00, 0x01, 0x01, 0xA2, 0x10, 0x01}, false, 0},
  };
  for (const Case& c : cases) {
    hw_test::LogCapture log;
    // The transfer is a temporary that ends with this statement, so the calls below cannot rely on
    // the buffer.
    const COpalSessionResp reply(transfer(sync_session(c.args, 0)).data(), 4096);
    // The status is good in every case here, even where no TSN is found: the two are judged
    // separately.
    ASSERT_EQ(reply.Status(), 0) << c.what;
    std::uint32_t tsn = 0;
    EXPECT_EQ(reply.TperSessionId(&tsn), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(tsn, c.tsn) << c.what;
    }
    // Index 5 is the first byte after the five-byte HSN. The size test comes first because two of
    // the cases have no such byte.
    EXPECT_EQ(log.has("Unsupported ATOM type!!!"), c.args.size() > 5 && c.args[5] == 0x89) << c.what;
  }
}

TEST(OpalResponses, SessionRepliesThatAreNotMethodCalls) {
  EXPECT_EQ(COpalSessionResp(transfer(sync_session(kHsnTsn, 0x01)).data(), 4096).Status(), 1);
  Bytes truncated = sync_session(kHsnTsn, 0);
  // Twelve bytes end inside the method UID: F8, nine bytes of SMUID, then A8 and one byte more.
  truncated.resize(12);
  EXPECT_EQ(COpalSessionResp(transfer(truncated).data(), 4096).Status(), 0x3F);
  EXPECT_EQ(COpalSessionResp(transfer({0xF0, 0xF1}).data(), 4096).Status(), 0x3F);
}

}  // namespace
