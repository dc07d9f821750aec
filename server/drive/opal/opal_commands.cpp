/*
 * Builds and encodes the TCG commands that open a session, unlock the global range and close the
 * session. BuildArgs fills the payload as a method call; Encode then works out the nested lengths
 * from the payload's size and writes the three headers, the payload and the padding in wire order.
 * The base class does the framing for each command, while CCmdEndSession swaps the method call for
 * a single token. BuildArgs must run before Encode for the two commands that have it.
 */
#include "server/drive/opal/opal_commands.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "server/drive/opal/opal_pwd_hash.h"
#include "server/drive/opal/opal_uid_tables.h"

namespace {

// Parameter names of StartSession and of the Locking table's Set.
constexpr std::uint8_t kHostChallenge = 0;
constexpr std::uint8_t kHostSigningAuthority = 3;
constexpr std::uint8_t kSetValues = 1;
constexpr std::uint8_t kReadLockedColumn = 7;
constexpr std::uint8_t kWriteLockedColumn = 8;

constexpr std::uint32_t kChallengeLength = 32;

// Wraps a value as a name-value pair, the form TCG uses for optional parameters and for table
// columns.
std::unique_ptr<COpalNamePair> named(std::uint8_t name, const COpalData& value) {
  return std::make_unique<COpalNamePair>(COpalDataAtom(name), value);
}

}  // namespace

COpalCommand::COpalCommand(std::int32_t hsn, std::int32_t tsn, std::int32_t comid)
    : comid_(comid), hsn_(hsn), tsn_(tsn) {}

std::uint32_t COpalCommand::EncodePayload(std::uint8_t* buffer, std::uint32_t capacity) {
  return payload_.Encode(buffer, capacity);
}

std::uint32_t COpalCommand::EncodePadding(std::uint8_t* buffer) {
  // Takes no capacity: Encode has already set padding_ and checked that the whole transfer fits.
  std::memset(buffer, 0, padding_);
  return padding_;
}

std::uint32_t COpalCommand::PayloadLength() { return payload_.EncodedLength(); }

std::uint32_t COpalCommand::Encode(std::uint8_t* buffer, std::uint32_t capacity) {
  compacket_.comid = static_cast<std::uint16_t>(comid_);
  packet_.tsn = static_cast<std::uint32_t>(tsn_);
  packet_.hsn = static_cast<std::uint32_t>(hsn_);
  // Lengths are set from the inside out, each leaving out its own header. A 37-byte payload gives
  // c = 52 and 3 bytes of padding; the SubPacket length stays 37, without the padding, while the
  // Packet length is 52.
  const std::uint32_t b = PayloadLength();
  const std::uint32_t c = (b + 15) & ~3u;  // SubPacket header and payload, to a multiple of 4
  padding_ = c - b - kOpalSubPacketHeaderSize;
  subpacket_.length = b;
  packet_.length = c;
  compacket_.length = c + kOpalPacketHeaderSize;
  total_length_ = c + kOpalComPacketHeaderSize + kOpalPacketHeaderSize;
  // Checked before the first write, so a short buffer is left unchanged.
  if (capacity < total_length_) return 0;
  std::uint32_t at = EncodeComPacketHeader(compacket_, buffer, capacity);
  at += EncodePacketHeader(packet_, buffer + at, capacity - at);
  at += EncodeSubPacketHeader(subpacket_, buffer + at, capacity - at);
  at += EncodePayload(buffer + at, capacity - at);
  at += EncodePadding(buffer + at);
  return at;
}

// Session numbers 0 and 0 address the Session Manager, as no session exists yet.
CCmdStartSession::CCmdStartSession(std::int32_t comid) : COpalCommand(0, 0, comid) {}

// The payload may hold the challenge derived from the key.
CCmdStartSession::~CCmdStartSession() { payload_.Clear(); }

// Host session number, SP and write flag are positional and must keep this order; the challenge
// and the signing authority follow as named parameters. A null or empty key sends no challenge.
int CCmdStartSession::BuildArgs(std::int32_t hsn, std::int32_t sp_key, std::int32_t authority_key,
                                std::int32_t write, const char* key) {
  payload_.Clear();
  payload_.invoking_uid() = COpalDataAtom(OpalUidTable().at(invoking_uid_key_));
  payload_.method_uid() = COpalDataAtom(OpalMethodTable().at(method_uid_key_));
  COpalList& args = payload_.args();
  args.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::Uint32(static_cast<std::uint32_t>(hsn))));
  args.Append(std::make_unique<COpalDataAtom>(OpalUidTable().at(sp_key)));
  args.Append(std::make_unique<COpalDataAtom>(static_cast<std::uint8_t>(write ? 1 : 0)));
  const std::string_view text = key ? key : "";
  if (!text.empty()) {
    std::uint8_t challenge[kChallengeLength] = {};
    COpalPwdHash_Win32 hash;
    const int rc = hash.DeriveHostChallenge(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            static_cast<std::uint32_t>(text.size()), kOpalKeyIterations,
                                            kOpalKeySalt.data(), kOpalKeySalt.size(), challenge,
                                            kChallengeLength);
    if (rc == 0) args.Append(named(kHostChallenge, COpalDataAtom(challenge, kChallengeLength)));
    // Wiped on success and on failure alike; the payload has its own copy by then.
    secure_wipe(challenge, sizeof challenge);
    if (rc != 0) {
      // A half-built call must not be left for Encode.
      payload_.Clear();
      return -EPERM;
    }
  }
  args.Append(named(kHostSigningAuthority, COpalDataAtom(OpalUidTable().at(authority_key))));
  return 0;
}

CLockGlobalRange::CLockGlobalRange(std::int32_t hsn, std::int32_t tsn, std::int32_t comid)
    : COpalCommand(hsn, tsn, comid) {
  // Replaces the inherited table keys, which BuildArgs looks up for the object and the method.
  invoking_uid_key_ = kOpalUidLockingGlobalRange;
  method_uid_key_ = kOpalMethodSet;
}

void CLockGlobalRange::BuildArgs(std::int32_t read_locked, std::int32_t write_locked) {
  payload_.Clear();
  payload_.invoking_uid() = COpalDataAtom(OpalUidTable().at(invoking_uid_key_));
  payload_.method_uid() = COpalDataAtom(OpalMethodTable().at(method_uid_key_));
  // The columns are nested under the Values parameter: BuildArgs(0, 0) yields 1 = [7 = 0, 8 = 0],
  // which clears both the read and the write lock.
  COpalList values;
  values.Append(named(kReadLockedColumn, COpalDataAtom(static_cast<std::uint8_t>(read_locked ? 1 : 0))));
  values.Append(named(kWriteLockedColumn, COpalDataAtom(static_cast<std::uint8_t>(write_locked ? 1 : 0))));
  payload_.args().Append(named(kSetValues, values));
}

CCmdEndSession::CCmdEndSession(std::int32_t hsn, std::int32_t tsn, std::int32_t comid)
    : COpalCommand(hsn, tsn, comid) {}

// Sends the bare end-of-session token. With PayloadLength 1, Encode computes c = 16 and adds 3
// bytes of padding.
std::uint32_t CCmdEndSession::EncodePayload(std::uint8_t* buffer, std::uint32_t capacity) {
  if (capacity < 1) return 0;
  buffer[0] = end_of_session_;
  return 1;
}
