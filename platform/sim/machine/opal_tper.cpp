/*
 * Plays the drive's side of TCG Storage for Security Send and Receive. A send on the base ComID is
 * unpacked by answer(), which routes on the session number to start_session() or session_method();
 * compacket() wraps their token stream, and the result waits in reply_ until a receive collects
 * it. parse() turns incoming bytes into a tree of Tokens, while the put_ helpers write outgoing
 * ones. The public calls take mutex_ and the private ones rely on it being held, so locks,
 * session, knobs and method log stay consistent. A host has to open a session before Get or Set
 * can reach the locking columns.
 */
#include "platform/sim/machine/opal_tper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/sim/machine/nvme_defs.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Uid = std::array<std::uint8_t, 8>;

constexpr std::uint8_t kProtocol = 1;
constexpr std::uint16_t kDiscoveryComid = 0x0001;

constexpr Uid kSmuid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kGet = {0, 0, 0, 0x06, 0, 0, 0, 0x16};
constexpr Uid kSet = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
constexpr Uid kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kLockingSpEnterprise = {0, 0, 0x02, 0x05, 0, 0x01, 0, 0x01};
constexpr Uid kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};

constexpr std::uint8_t kSuccess = 0x00;
constexpr std::uint8_t kNotAuthorized = 0x01;
constexpr std::uint8_t kInvalidParameter = 0x0C;

constexpr std::uint8_t kReadLockedColumn = 7;
constexpr std::uint8_t kWriteLockedColumn = 8;
// Three headers precede the token stream: 20 bytes of ComPacket, 24 of packet and 12 of
// sub-packet.
constexpr std::size_t kPayloadOffset = 56;

// One token of the data stream, as the TPer reads it.
struct Token {
  enum Kind { Atom, List, Name } kind = Atom;
  Bytes bytes;           // an atom's value, in wire order
  bool integer = false;  // an unsigned or signed integer atom
  std::vector<Token> items;  // a list's elements; a name's name and value

  // Reads big-endian, so bytes 01 02 give 258. An empty atom is 0, bytes past the eighth are
  // ignored, and no sign is applied.
  std::uint64_t uint() const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v = v << 8 | bytes[i];
    return v;
  }
  // Eight matching bytes sent as an integer atom do not count; a UID has to arrive as a byte
  // string.
  bool is_uid(const Uid& uid) const {
    return kind == Atom && !integer && bytes.size() == 8 && std::equal(uid.begin(), uid.end(), bytes.begin());
  }
};

// Reads one token recursively and moves p past it. After a failure p may stand anywhere in the
// stream, so callers give up on the whole payload. The depth limit keeps a long run of list
// openers from exhausting the stack.
bool parse(const std::uint8_t*& p, const std::uint8_t* end, Token& out, int depth = 0) {
  if (p >= end || depth > 16) return false;
  const std::uint8_t b = *p;
  if (b == 0xF0 || b == 0xF2) {
    out.kind = b == 0xF0 ? Token::List : Token::Name;
    ++p;
    const std::uint8_t close = b == 0xF0 ? 0xF1 : 0xF3;
    // Only the matching closer ends the loop. A wrong one, such as F3 inside a list, goes to the
    // nested parse() and fails there as an unknown byte.
    while (p < end && *p != close) {
      Token item;
      if (!parse(p, end, item, depth + 1)) return false;
      out.items.push_back(std::move(item));
    }
    // Running out of input means the closer never came. The two-item rule for names is what lets
    // named() use items[0] and items[1] unchecked.
    if (p >= end || (out.kind == Token::Name && out.items.size() != 2)) return false;
    ++p;
    return true;
  }
  std::size_t head = 1, length = 0;
  bool byte_string = false;
  // Tiny atom: the low six bits are the value and no bytes follow, so 0x05 is 5.
  if (b <= 0x7F) {
    out.integer = true;
    out.bytes = {static_cast<std::uint8_t>(b & 0x3F)};
    ++p;
    return true;
  } else if (b <= 0xBF) {
    // Short atom: four length bits, with 0x20 marking a byte string. 0xA8 is a string of 8 bytes,
    // the form of a UID, and 0x84 an integer of 4.
    length = b & 0x0F;
    byte_string = b & 0x20;
  } else if (b <= 0xDF) {
    // Medium atom: eleven length bits over two header bytes, so D1 00 announces a string of 256
    // bytes. The second byte must exist before it is read.
    if (end - p < 2) return false;
    head = 2;
    length = (std::size_t{b & 0x07u} << 8) | p[1];
    byte_string = b & 0x10;
  } else if (b <= 0xE3) {
    // Long atom: the three bytes after the first hold a 24-bit length.
    if (end - p < 4) return false;
    head = 4;
    length = std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    byte_string = b & 0x02;
  } else {
    return false;
  }
  // The length is the sender's claim, so it is held against what remains before anything is
  // copied.
  if (static_cast<std::size_t>(end - p) < head + length) return false;
  out.integer = !byte_string;
  out.bytes.assign(p + head, p + head + length);
  p += head + length;
  return true;
}

// A method call: F8 <object> <method> <argument list> F9 <status list>.
struct Call {
  Token object, method, args;
};

bool parse_call(const std::uint8_t* p, const std::uint8_t* end, Call& call) {
  // The calls below depend on their order, as each parse() leaves p at the start of the next part.
  // Reading stops at F9; the status list behind it is not examined.
  if (p >= end || *p++ != 0xF8) return false;
  if (!parse(p, end, call.object) || !parse(p, end, call.method) || !parse(p, end, call.args) ||
      call.args.kind != Token::List)
    return false;
  return p < end && *p == 0xF9;
}

// The value of named argument `name`, if any.
const Token* named(const Token& list, std::uint64_t name) {
  // The result points into `list` and lives only as long as that tree. The first match wins if a
  // name is repeated, and names sent as byte strings are passed over.
  for (const Token& t : list.items)
    if (t.kind == Token::Name && t.items[0].integer && t.items[0].uint() == name) return &t.items[1];
  return nullptr;
}

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_uid(Bytes& out, const Uid& uid) {
  out.push_back(0xA8);
  out.insert(out.end(), uid.begin(), uid.end());
}
void put_uint(Bytes& out, std::uint32_t v) {
  // Values that fit a tiny atom take one byte, the rest a four-byte integer atom: 30000 goes out
  // as 84 00 00 75 30.
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(0x84);
    put_be(out, v, 4);
  }
}
void put_named_uint(Bytes& out, std::uint8_t name, std::uint32_t v) {
  out.push_back(0xF2);
  put_uint(out, name);
  put_uint(out, v);
  out.push_back(0xF3);
}
void put_status(Bytes& out, std::uint8_t status) {
  // The status is written as a raw byte, which reads back as a tiny atom only below 64.
  out.insert(out.end(), {0xF9, 0xF0, status, 0x00, 0x00, 0xF1});
}

// A method reply: the result list, then the status.
Bytes method_reply(const Bytes& results, std::uint8_t status) {
  // The outer F0 and F1 are added here, so callers pass bare tokens; empty results still give the
  // empty list F0 F1.
  Bytes out;
  out.reserve(results.size() + 8);
  out.push_back(0xF0);
  for (std::uint8_t b : results) out.push_back(b);
  out.push_back(0xF1);
  put_status(out, status);
  return out;
}

}  // namespace

namespace {

// Derived on the building thread: OpenSSL keeps per-thread state, and the
// controller's worker thread would leave it behind when it ends.
Bytes derive_pin(const OpalConfig& c) {
  // start_session() compares whole vectors, so a host's challenge must be exactly these 32 bytes.
  Bytes pin(32);
  PKCS5_PBKDF2_HMAC_SHA1(c.password.data(), static_cast<int>(c.password.size()),
                         reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                         static_cast<int>(c.iterations), static_cast<int>(pin.size()), pin.data());
  return pin;
}

}  // namespace

// The PIN comes from config_, not from the parameter, which has been moved from by then. This
// works because the class declares config_ before admin1_pin_, and members are initialised in that
// order.
OpalTper::OpalTper(OpalConfig config, std::uint32_t block_size)
    : config_(std::move(config)), block_size_(block_size), admin1_pin_(derive_pin(config_)) {}

bool OpalTper::read_locked() const {
  AnnotatedLock lock(mutex_);
  return read_locked_;
}

bool OpalTper::write_locked() const {
  AnnotatedLock lock(mutex_);
  return write_locked_;
}

void OpalTper::power_on() {
  AnnotatedLock lock(mutex_);
  // An unread reply is lost with the session. next_tsn_ is left alone, so a session number from
  // before the power loss does not match the next session; knobs and the method log also stay.
  read_locked_ = write_locked_ = true;
  session_ = Session{};
  reply_.clear();
}

OpalTper::Knobs OpalTper::knobs() const {
  AnnotatedLock lock(mutex_);
  return knobs_;
}

void OpalTper::set_knobs(const Knobs& knobs) {
  AnnotatedLock lock(mutex_);
  knobs_ = knobs;
}

std::vector<std::string> OpalTper::methods() const {
  AnnotatedLock lock(mutex_);
  return methods_;
}

void OpalTper::clear_methods() {
  AnnotatedLock lock(mutex_);
  methods_.clear();
}

std::vector<std::uint8_t> OpalTper::discovery() const {
  // The first four bytes stay zero until the end, when the total size is known.
  Bytes out(48, 0);
  out[7] = 0x01;  // revision
  auto descriptor = [&](std::uint16_t code, Bytes data) {
    put_be(out, code, 2);
    out.push_back(0x10);  // version
    // Counts only the data behind the four-byte descriptor header, and as a single byte it limits
    // that data to 255 bytes.
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  };
  Bytes tper(12, 0);
  tper[0] = 0x11;  // sync supported, streaming supported
  descriptor(0x0001, tper);
  Bytes locking(12, 0);
  // Supported, enabled and media encryption are fixed; 0x04 is the Locked flag. The byte is 0x0F
  // with either lock set and 0x0B with both clear.
  locking[0] = 0x01 | 0x02 | 0x08 | (read_locked_ || write_locked_ ? 0x04 : 0);
  descriptor(0x0002, locking);
  Bytes geometry;
  geometry.push_back(0x01);  // alignment required
  geometry.resize(8, 0);
  put_be(geometry, block_size_, 4);
  put_be(geometry, 1, 8);  // alignment granularity
  put_be(geometry, 0, 8);  // lowest aligned LBA
  descriptor(0x0003, geometry);
  Bytes ssc;
  put_be(ssc, config_.base_comid, 2);
  put_be(ssc, 1, 2);  // one ComID
  // The resize calls zero-fill each descriptor to its full size. A class name matching none of
  // these branches adds no SSC descriptor.
  if (config_.ssc == "opal2") {
    ssc.push_back(0);   // range crossing
    put_be(ssc, 4, 2);  // locking SP admins
    put_be(ssc, 8, 2);  // locking SP users
    ssc.resize(16, 0);
    descriptor(0x0203, ssc);
  } else if (config_.ssc == "opal1" || config_.ssc == "enterprise") {
    ssc.resize(12, 0);
    descriptor(config_.ssc == "opal1" ? 0x0200 : 0x0100, ssc);
  }
  // The length field does not count itself. For opal2 the parts are 48 + 16 + 16 + 32 + 20 = 132
  // bytes, so it holds 128.
  const std::uint32_t length = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

std::vector<std::uint8_t> OpalTper::compacket(std::uint32_t tsn, std::uint32_t hsn, Bytes payload) const {
  // Cutting before the sizes are computed keeps the headers in agreement with the shortened
  // payload, so only the token stream is broken.
  if (knobs_.malformed == Malformed::TruncatedToken && payload.size() > 6) payload.resize(6);  // inside a UID
  // Rounds up to a multiple of four. The sub-packet length below carries the unpadded size, while
  // the two outer lengths include the padding.
  const std::size_t padded = (payload.size() + 3) & ~std::size_t{3};
  Bytes out;
  put_be(out, 0, 4);
  put_be(out, config_.base_comid, 2);
  put_be(out, 0, 2);
  put_be(out, 0, 4);  // outstanding data
  put_be(out, 0, 4);  // minimum transfer
  // Each length excludes its own header. A 6-byte payload pads to 8, giving 44 here, 20 in the
  // packet, 6 in the sub-packet and 64 bytes in all.
  std::uint32_t length = static_cast<std::uint32_t>(24 + 12 + padded);
  if (knobs_.malformed == Malformed::LengthPastBuffer) length = 0x00100000;
  if (knobs_.malformed == Malformed::ShortHeaders) length = 20;
  put_be(out, length, 4);
  put_be(out, tsn, 4);
  put_be(out, hsn, 4);
  put_be(out, 0, 8);  // sequence number, reserved, acknowledgement type
  put_be(out, 0, 4);  // acknowledgement
  put_be(out, 12 + padded, 4);
  put_be(out, 0, 8);  // reserved, kind 0 (data)
  put_be(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(kPayloadOffset + padded, 0);
  return out;
}

std::vector<std::uint8_t> OpalTper::start_session(const std::uint8_t* payload, std::size_t length) {
  Call call;
  if (!parse_call(payload, payload + length, call) || !call.object.is_uid(kSmuid) ||
      !call.method.is_uid(kStartSession)) {
    methods_.push_back("Other");
    return {};  // the session manager drops what it cannot read
  }
  methods_.push_back("StartSession");
  // Expected are the host session number, the SP's UID and the write flag, in that order. Named
  // arguments are set aside so they do not shift these positions.
  std::vector<const Token*> positional;
  for (const Token& t : call.args.items)
    if (t.kind != Token::Name) positional.push_back(&t);
  std::uint8_t status = kSuccess;
  const Token* challenge = named(call.args, 0);
  const Token* authority = named(call.args, 3);
  if (positional.size() != 3 || !positional[0]->integer ||
      !(positional[1]->is_uid(kLockingSp) || positional[1]->is_uid(kLockingSpEnterprise)) ||
      !positional[2]->integer) {
    status = kInvalidParameter;
  } else if (challenge || authority) {
    // Either credential alone is refused rather than treated as an unauthenticated start: the
    // authority must be Admin1 and the challenge must equal the PIN.
    const bool admin1 = authority && authority->is_uid(kAdmin1);
    if (!admin1 || !challenge || challenge->integer || challenge->bytes != admin1_pin_) status = kNotAuthorized;
  }
  if (knobs_.start_session_status) status = *knobs_.start_session_status;
  Bytes out = {0xF8};
  put_uid(out, kSmuid);
  put_uid(out, kSyncSession);
  out.push_back(0xF0);
  if (status == kSuccess) {
    const auto hsn = static_cast<std::uint32_t>(positional[0]->uint());
    // There is one session slot, so a successful start replaces a session still open, while a
    // refused one leaves it alone. With no status forced, a challenge that got this far has
    // matched the PIN, so its presence marks the session authenticated. The first TSN handed out
    // is 0x1001.
    session_ = Session{true, hsn, next_tsn_++, challenge != nullptr, positional[2]->uint() != 0};
    // Both numbers are sent as four-byte atoms whatever their value; put_uint() would shrink a
    // small HSN to one byte.
    out.push_back(0x84);
    put_be(out, hsn, 4);
    out.push_back(0x84);
    put_be(out, session_.tsn, 4);
    if (knobs_.sync_named_values) {
      put_named_uint(out, 3, 30000);  // TransTimeout
      put_named_uint(out, 4, 4096);   // InitialCredit
    }
  }
  out.push_back(0xF1);
  put_status(out, status);
  return out;
}

std::vector<std::uint8_t> OpalTper::session_method(std::uint32_t tsn, std::uint32_t hsn,
                                                   const std::uint8_t* payload, std::size_t length) {
  if (!session_.open || tsn != session_.tsn || hsn != session_.hsn) {
    methods_.push_back(length && payload[0] == 0xFA ? "EndSession" : "Other");
    return {};  // no such session: dropped
  }
  // End of session is a lone FA, not a call, so it must be caught before parse_call() rejects it.
  // answer() still has the request's numbers for the reply header after session_ is reset.
  if (length && payload[0] == 0xFA) {
    methods_.push_back("EndSession");
    session_ = Session{};
    return {0xFA};
  }
  Call call;
  if (!parse_call(payload, payload + length, call)) {
    methods_.push_back("Other");
    return method_reply({}, kInvalidParameter);
  }
  const bool get = call.method.is_uid(kGet), set = call.method.is_uid(kSet);
  methods_.push_back(get ? "Get" : set ? "Set" : "Other");
  if ((!get && !set) || !call.object.is_uid(kGlobalRange)) return method_reply({}, kInvalidParameter);
  if (get) {
    // Without a cell block both columns are returned. Names 3 and 4 in the block set the first and
    // last column, inclusive: 7 to 7 gives ReadLocked only, and 0 to 20 still gives just these
    // two.
    std::uint64_t first = kReadLockedColumn, last = kWriteLockedColumn;
    if (!call.args.items.empty() && call.args.items[0].kind == Token::List) {
      if (const Token* t = named(call.args.items[0], 3)) first = t->uint();
      if (const Token* t = named(call.args.items[0], 4)) last = t->uint();
    }
    // This inner list is the row, and method_reply() adds the outer one. With both locks set the
    // results read F0 F0 F2 07 01 F3 F2 08 01 F3 F1 F1.
    Bytes results = {0xF0};
    if (first <= kReadLockedColumn && kReadLockedColumn <= last)
      put_named_uint(results, kReadLockedColumn, read_locked_);
    if (first <= kWriteLockedColumn && kWriteLockedColumn <= last)
      put_named_uint(results, kWriteLockedColumn, write_locked_);
    results.push_back(0xF1);
    return method_reply(results, kSuccess);
  }
  std::uint8_t status = kSuccess;
  const Token* values = named(call.args, 1);
  // Rights are tested before the arguments, so a session that may not write gets NotAuthorized
  // even when its values are malformed.
  if (!session_.authenticated || !session_.write)
    status = kNotAuthorized;
  else if (!values || values->kind != Token::List)
    status = kInvalidParameter;
  if (knobs_.set_status) status = *knobs_.set_status;
  if (status == kSuccess) {
    // A column that is not named keeps its state, so a host can clear one lock and leave the other
    // set.
    if (const Token* t = named(*values, kReadLockedColumn)) read_locked_ = t->uint() != 0;
    if (const Token* t = named(*values, kWriteLockedColumn)) write_locked_ = t->uint() != 0;
  }
  return method_reply({}, status);
}

std::vector<std::uint8_t> OpalTper::answer(const std::uint8_t* data, std::size_t length) {
  if (length < kPayloadOffset) return {};
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
           data[at + 3];
  };
  const std::uint32_t tsn = be32(20), hsn = be32(24);
  // The claimed payload length is clipped to what was sent: 100 bytes claiming a payload of 500
  // yield 44.
  const std::size_t payload_length = std::min<std::size_t>(be32(52), length - kPayloadOffset);
  const std::uint8_t* payload = data + kPayloadOffset;
  // TSN 0 addresses the session manager; any other value must belong to the open session.
  Bytes reply = tsn == 0 ? start_session(payload, payload_length)
                         : session_method(tsn, hsn, payload, payload_length);
  if (reply.empty()) return {};
  // The session manager answers outside any session.
  return tsn == 0 ? compacket(0, 0, std::move(reply)) : compacket(tsn, hsn, std::move(reply));
}

std::uint16_t OpalTper::security_send(std::uint8_t protocol, std::uint16_t comid, const std::uint8_t* data,
                                      std::size_t length) {
  AnnotatedLock lock(mutex_);
  if (protocol != kProtocol || comid != config_.base_comid || config_.ssc == "none") return nvme::kInvalidField;
  // Replaces a reply nobody collected, even when the new request is dropped and leaves nothing.
  // The delay is only noted as a due time, so the send itself does not wait.
  reply_ = answer(data, length);
  due_ = std::chrono::steady_clock::now() + knobs_.reply_delay;
  return nvme::kSuccess;
}

std::uint16_t OpalTper::security_receive(std::uint8_t protocol, std::uint16_t comid, std::uint8_t* out,
                                         std::size_t length) {
  AnnotatedLock lock(mutex_);
  if (protocol != kProtocol) return nvme::kInvalidField;
  Bytes data;
  if (comid == kDiscoveryComid) {
    data = discovery();
  } else if (comid == config_.base_comid && config_.ssc != "none") {
    // A reply is handed out once. Before its due time it stays in place, and the host has to ask
    // again.
    const bool due = !reply_.empty() && std::chrono::steady_clock::now() >= due_;
    if (due) {
      data = std::move(reply_);
      // A moved-from vector need not be empty, and emptiness is what marks that no reply is
      // pending.
      reply_.clear();
    } else {
      // An empty ComPacket; outstanding data 1 while an answer is on its way.
      data.assign(20, 0);
      // Same layout as compacket(): the ComID at bytes 4 and 5, outstanding data ending at byte
      // 11, and a zero length.
      data[4] = static_cast<std::uint8_t>(config_.base_comid >> 8);
      data[5] = static_cast<std::uint8_t>(config_.base_comid);
      data[11] = reply_.empty() ? 0 : 1;
    }
  } else {
    return nvme::kInvalidField;
  }
  // Clears the tail behind a short answer. A buffer smaller than the answer gets only its front,
  // and the rest cannot be fetched later because reply_ is already cleared.
  std::memset(out, 0, length);
  std::memcpy(out, data.data(), std::min(length, data.size()));
  return nvme::kSuccess;
}

}  // namespace sim
