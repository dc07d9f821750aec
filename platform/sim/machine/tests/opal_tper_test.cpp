// The simulated TPer answered directly with hand-built transfers: discovery per
// class, sessions with and without Admin1, the locking columns, and the
// reply-timing and malformed-reply knobs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "platform/sim/machine/nvme_defs.h"
#include "platform/sim/machine/opal_tper.h"

namespace sim::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kComid = 0x07FE;
// This and the constants below are complete tokens of nine bytes, one header byte and an
// eight-byte id. The reply offsets in the tests count 9 for each of them.
const Bytes kSmuid = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSession = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kLockingSp = {0xA8, 0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
const Bytes kAdmin1 = {0xA8, 0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
const Bytes kGlobalRange = {0xA8, 0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
const Bytes kGet = {0xA8, 0, 0, 0, 0x06, 0, 0, 0, 0x16};
const Bytes kSet = {0xA8, 0, 0, 0, 0x06, 0, 0, 0, 0x17};

OpalConfig config(const std::string& ssc = "opal2") {
  // The password, salt and iteration count must agree with those in admin1_pin(), or the Admin1
  // session would be refused.
  return OpalConfig{ssc, kComid, "pw", "salt", 10};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian, as all header fields here are. There is no bounds check: four bytes must exist from
// `at` on.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A 4096-byte transfer with `payload` in one sub-packet.
Bytes transfer(const Bytes& payload, std::uint32_t tsn = 0, std::uint32_t hsn = 0) {
  // The three nested headers take 20, 24 and 12 bytes, so the payload starts at 56 and can be at
  // most 4040 bytes long. The rest stays zero as padding.
  Bytes out(4096, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  out[4] = kComid >> 8;
  out[5] = kComid & 0xFF;
  // Counts what follows the first 20-byte header without the padding: 36 bytes of inner headers
  // plus the payload, so a one-byte payload gives 37.
  put(16, static_cast<std::uint32_t>(36 + payload.size()));
  put(20, tsn);
  put(24, hsn);
  put(52, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(out.data() + 56, payload.data(), payload.size());
  return out;
}

Bytes call(const Bytes& object, const Bytes& method, const Bytes& args) {
  // F8 opens the call, F0 and F1 enclose the arguments, F9 ends the data, and the closing list
  // holds a status of zero.
  return cat({{0xF8}, object, method, {0xF0}, args, {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
}

Bytes start_session(const Bytes* challenge) {
  // The first argument is the host's session number, 0x0101 or 257; later transfers of the session
  // must carry it as their hsn.
  Bytes args = cat({{0x84, 0, 0, 0x01, 0x01}, kLockingSp, {0x01}});
  // The length bytes D0 20 are fixed, so the challenge must be exactly 32 bytes. Without a
  // challenge both named arguments are left out and the session has no authority.
  if (challenge) args = cat({args, {0xF2, 0x00, 0xD0, 0x20}, *challenge, {0xF3, 0xF2, 0x03}, kAdmin1, {0xF3}});
  return transfer(call(kSmuid, kStartSession, args));
}

Bytes receive(OpalTper& tper, std::uint16_t comid = kComid) {
  // Filled with a nonzero byte, so that a header field read as zero was really written by the
  // TPer.
  Bytes out(4096, 0xEE);
  EXPECT_EQ(tper.security_receive(1, comid, out.data(), out.size()), nvme::kSuccess);
  return out;
}

Bytes round_trip(OpalTper& tper, const Bytes& request) {
  EXPECT_EQ(tper.security_send(1, kComid, request.data(), request.size()), nvme::kSuccess);
  return receive(tper);
}

// The method status of a reply: the byte after the last F9 F0.
std::uint8_t status_of(const Bytes& reply) {
  // The length field leaves out its own 20-byte header, so this is the index just past the
  // payload.
  const std::size_t end = 20 + be32(reply, 16);
  // Goes backwards because the status list is the last thing in the payload, and stops at 57 so
  // that reply[i - 1] never leaves it. The stated length must fit the buffer, so this is not for
  // malformed replies.
  for (std::size_t i = end; i-- > 57;)
    if (reply[i - 1] == 0xF9 && reply[i] == 0xF0) return reply[i + 1];
  return 0xFF;
}

Bytes admin1_pin() {
  Bytes pin(32);
  // The TPer is given the password, but the host sends this 32-byte key derived from it with the
  // salt and 10 iterations.
  PKCS5_PBKDF2_HMAC_SHA1("pw", 2, reinterpret_cast<const unsigned char*>("salt"), 4, 10, 32, pin.data());
  return pin;
}

TEST(OpalTperModel, DiscoveryByClass) {
  struct Case {
    const char* ssc;
    std::uint16_t code;  // 0: no SSC descriptor
  } cases[] = {{"opal2", 0x0203}, {"opal1", 0x0200}, {"enterprise", 0x0100}, {"none", 0}};
  for (const Case& c : cases) {
    OpalTper tper(config(c.ssc), 512);
    const Bytes d = receive(tper, 0x0001);
    // The length field does not count its own four bytes.
    const std::size_t end = be32(d, 0) + 4;
    std::vector<std::uint16_t> codes;
    std::size_t at = 48;
    // Each descriptor has a four-byte header with its code in the first two bytes and its data
    // length in the fourth. Ending exactly at `end` shows that the lengths add up.
    for (; at + 4 <= end; at += 4 + d[at + 3]) codes.push_back(static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]));
    EXPECT_EQ(at, end) << c.ssc;
    std::vector<std::uint16_t> want = {0x0001, 0x0002, 0x0003};
    if (c.code) want.push_back(c.code);
    EXPECT_EQ(codes, want) << c.ssc;
    // The list starts at 48, the first descriptor takes 16 bytes and the second one's header 4, so
    // its flags are at byte 68.
    EXPECT_EQ(d[48 + 16 + 4] & 0x07, 0x07) << c.ssc;  // Locking: supported, enabled, locked
    // The class descriptor is the last one, so its data is found from the end: 16 bytes for code
    // 0x0203 and 12 for the others. The base ComID comes first in it.
    const std::size_t ssc_data = end - (c.code == 0x0203 ? 16 : 12);
    if (c.code) {
      EXPECT_EQ(d[ssc_data] << 8 | d[ssc_data + 1], kComid) << c.ssc;
    } else {
      // Discovery still works without a class, but sending is refused; the discovery data merely
      // serves as something to send.
      EXPECT_EQ(tper.security_send(1, kComid, d.data(), d.size()), nvme::kInvalidField) << c.ssc;
    }
  }
}

TEST(OpalTperModel, Admin1UnlocksAndAnUnauthenticatedSessionOnlyReads) {
  OpalTper tper(config(), 512);
  const Bytes wrong(32, 0x11);
  EXPECT_EQ(status_of(round_trip(tper, start_session(&wrong))), 0x01);

  // Without authority: Get works, Set is not authorized.
  Bytes reply = round_trip(tper, start_session(nullptr));
  ASSERT_EQ(status_of(reply), 0x00);
  // The reply repeats the call's layout: call token, two nine-byte ids, list start, the five-byte
  // host session number, then the header byte of the TPer's number. That puts the value at byte
  // 82.
  const std::uint32_t tsn = be32(reply, 56 + 1 + 9 + 9 + 1 + 5 + 1);
  // Asks for columns 7 to 8, given as named values 3 (first) and 4 (last).
  const Bytes get = call(kGlobalRange, kGet, {0xF0, 0xF2, 0x03, 0x07, 0xF3, 0xF2, 0x04, 0x08, 0xF3, 0xF1});
  reply = round_trip(tper, transfer(get, tsn, 257));
  EXPECT_EQ(status_of(reply), 0x00);
  // Both columns read back as 1, so reads and writes are locked.
  const Bytes columns = {0xF0, 0xF0, 0xF2, 0x07, 0x01, 0xF3, 0xF2, 0x08, 0x01, 0xF3, 0xF1, 0xF1};
  EXPECT_EQ(Bytes(reply.begin() + 56, reply.begin() + 56 + columns.size()), columns);
  // Writes 0 to both columns. The same bytes are sent again in the Admin1 session below, so only
  // the authority differs between the refusal and the success.
  const Bytes set = call(kGlobalRange, kSet,
                         {0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3});
  EXPECT_EQ(status_of(round_trip(tper, transfer(set, tsn, 257))), 0x01);
  EXPECT_TRUE(tper.read_locked());
  // The end-of-session token is echoed as the whole answer.
  EXPECT_EQ(round_trip(tper, transfer({0xFA}, tsn, 257))[56], 0xFA);

  const Bytes pin = admin1_pin();
  reply = round_trip(tper, start_session(&pin));
  ASSERT_EQ(status_of(reply), 0x00);
  const std::uint32_t admin_tsn = be32(reply, 56 + 1 + 9 + 9 + 1 + 5 + 1);
  EXPECT_EQ(status_of(round_trip(tper, transfer(set, admin_tsn, 257))), 0x00);
  EXPECT_FALSE(tper.read_locked());
  EXPECT_FALSE(tper.write_locked());
  // The log also holds refused calls: the first StartSession with the wrong key and the first Set
  // are in it.
  EXPECT_EQ(tper.methods(), (std::vector<std::string>{"StartSession", "StartSession", "Get", "Set", "EndSession",
                                                      "StartSession", "Set"}));
  // Unlocking lasts only until the next power-on, which locks both directions again.
  tper.power_on();
  EXPECT_TRUE(tper.read_locked());
  EXPECT_TRUE(tper.write_locked());
}

TEST(OpalTperModel, RepliesWaitForTheirDelayAndCanBeMalformed) {
  OpalTper tper(config(), 512);
  Bytes empty = receive(tper);
  EXPECT_EQ(be32(empty, 16), 0u);
  EXPECT_EQ(be32(empty, 8), 0u);  // nothing outstanding

  // A delay no load outlasts while the reply must be outstanding; a short one
  // that must pass by the clock, never before.
  tper.set_knobs({.reply_delay = std::chrono::hours(1)});
  const Bytes request = start_session(nullptr);
  ASSERT_EQ(tper.security_send(1, kComid, request.data(), request.size()), nvme::kSuccess);
  empty = receive(tper);
  EXPECT_EQ(be32(empty, 16), 0u);
  // The field at byte 8 tells a pending reply from none at all: the length is zero in both cases,
  // but here one is outstanding.
  EXPECT_EQ(be32(empty, 8), 1u);
  tper.set_knobs({.reply_delay = std::chrono::milliseconds(100)});
  // Taken before the send, so the measured time cannot come out shorter than the delay itself.
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_EQ(tper.security_send(1, kComid, request.data(), request.size()), nvme::kSuccess);
  Bytes reply = receive(tper);
  while (be32(reply, 16) == 0 && std::chrono::steady_clock::now() - sent_at < std::chrono::seconds(30))
    reply = receive(tper);
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(100));
  EXPECT_EQ(status_of(reply), 0x00);

  struct Case {
    OpalTper::Malformed malformed;
    std::uint32_t length;
  } cases[] = {{OpalTper::Malformed::LengthPastBuffer, 0x00100000},
               {OpalTper::Malformed::ShortHeaders, 20},
               {OpalTper::Malformed::TruncatedToken, 36 + 8}};
  for (const Case& c : cases) {
    // Knobs are set as a whole, so this also clears the 100 ms delay; round_trip() receives only
    // once and needs the reply to be ready.
    tper.set_knobs({.malformed = c.malformed});
    EXPECT_EQ(be32(round_trip(tper, start_session(nullptr)), 16), c.length);
  }
  // Also turns the malformed mode off, so status_of() can rely on the length again.
  tper.set_knobs({.start_session_status = 0x03});
  EXPECT_EQ(status_of(round_trip(tper, start_session(nullptr))), 0x03);
}

constexpr const char* kOpalMachine = R"(
nvme:
  defaults: {size: 64MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: sed, pci: "0000:21:00.0", slot: 1, serial: "S1", opal: {ssc: opal1, base_comid: 0x1000, password: p, salt: 00ff}}
    - {id: bare, pci: "0000:23:00.0", slot: 2, serial: "S2"}
)";

class OpalMachine : public MachineTest {
 protected:
  const char* machine_text() const override { return kOpalMachine; }
};

TEST_F(OpalMachine, MachineFileSetsUpTheTperAndOacs) {
  std::string error;
  std::uint8_t identify[4096];
  auto sed = Machine::get().controller("sed");
  ASSERT_TRUE(sed->tper());
  // Called directly on the model, so no queues have to be set up.
  sed->identify(nvme::kCnsController, 0, identify);
  // Bit 0 of byte 256 announces support for Security Send and Receive, and it must agree with
  // whether the controller has a TPer.
  EXPECT_EQ(identify[256] & 1, 1);
  auto bare = Machine::get().controller("bare");
  EXPECT_FALSE(bare->tper());
  bare->identify(nvme::kCnsController, 0, identify);
  EXPECT_EQ(identify[256] & 1, 0);

  EXPECT_LT(Machine::reset(R"(
nvme:
  controllers:
    - {id: x, pci: "0000:21:00.0", serial: "S", opal: {ssc: opal3}}
)", &error), 0);
  EXPECT_NE(error.find("ssc is 'opal2', 'opal1', 'enterprise' or 'none'"), std::string::npos) << error;
  // The key is misspelled on purpose: it has to be refused by name, since skipping it would leave
  // the drive without the intended password.
  EXPECT_LT(Machine::reset(R"(
nvme:
  controllers:
    - {id: x, pci: "0000:21:00.0", serial: "S", opal: {pasword: p}}
)", &error), 0);
  EXPECT_NE(error.find("unknown key 'pasword'"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim::testing
