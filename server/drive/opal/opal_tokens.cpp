/*
 * Converts between token objects and the bytes of the data stream. Atoms handle their own headers
 * and byte order, while lists and named values write their control tokens around what their
 * children encode. Decoding recurses through DecodeToken, which picks the class from the first
 * byte and passes the depth down. A consumed count of 0 means failure at every level, so one
 * malformed child makes the whole enclosing token fail.
 */
#include "server/drive/opal/opal_tokens.h"

#include <cstring>

namespace {

// First bytes of the atom kinds (TCG Core data stream encoding).
constexpr std::uint8_t kTinyLast = 0x80;  // 0x80 itself reads as a tiny atom too
constexpr std::uint8_t kShortFirst = 0x81;
constexpr std::uint8_t kShortLast = 0xAF;  // 0xB0..0xBF: signed byte strings, reserved
constexpr std::uint8_t kMediumFirst = 0xC0;
constexpr std::uint8_t kMediumLast = 0xDF;
// Clear in the short integer headers 0x81 to 0x9F, set in the byte strings 0xA0 to 0xAF.
constexpr std::uint8_t kByteStringBit = 0x20;

}  // namespace

COpalDataAtom::COpalDataAtom(const std::array<std::uint8_t, 8>& uid) : header_(0xA8) {
  std::memcpy(value_.data(), uid.data(), uid.size());
}

COpalDataAtom::COpalDataAtom(std::uint8_t value) : header_(0x81) { value_[0] = value; }

COpalDataAtom::COpalDataAtom(const std::uint8_t* bytes, std::uint32_t length) {
  if (length == 0 || length > kMaxValue) return;
  // A short header has four bits for the length, so 16 bytes and more need the medium form: 8
  // bytes give 0xA8, 20 bytes give 0xD014.
  header_ = static_cast<std::uint16_t>(length < 16 ? 0xA0 + length : 0xD000 + length);
  std::memcpy(value_.data(), bytes, length);
}

COpalDataAtom COpalDataAtom::Uint32(std::uint32_t value) {
  COpalDataAtom atom;
  atom.header_ = 0x84;
  // All four bytes are kept even for small values, so 1 goes out as 84 00 00 00 01.
  for (int i = 0; i < 4; ++i) atom.value_[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return atom;
}

std::uint32_t COpalDataAtom::value_length() const {
  if (header_ == 0) return 0;
  // The low byte is enough for a medium atom because no stored value exceeds 32 bytes.
  if (header_ > 0xFF) return header_ & 0xFF;
  return header_ & 0x0F;
}

std::uint64_t COpalDataAtom::uint_value() const {
  if (!is_integer()) return 0;
  std::uint64_t v = 0;
  // Integers can have up to 15 bytes; stopping at 8 keeps the shift below 64.
  const std::uint32_t n = value_length() < 8 ? value_length() : 8;
  for (std::uint32_t i = 0; i < n; ++i) v |= std::uint64_t{value_[i]} << (8 * i);
  return v;
}

std::uint32_t COpalDataAtom::EncodedLength() const {
  if (empty()) return 0;
  if (IsTiny()) return 1;
  return HeaderLength() + value_length();
}

std::uint32_t COpalDataAtom::Encode(std::uint8_t* buffer, std::uint32_t capacity) const {
  const std::uint32_t total = EncodedLength();
  if (total == 0 || capacity < total) return 0;
  if (IsTiny()) {
    // A value below 64 is its own encoding: 5 goes out as the single byte 05, not 81 05.
    buffer[0] = value_[0];
    return 1;
  }
  std::uint8_t* out = buffer;
  if (HeaderLength() == 2) *out++ = static_cast<std::uint8_t>(header_ >> 8);
  *out++ = static_cast<std::uint8_t>(header_);
  const std::uint32_t n = value_length();
  // Integers are kept least significant byte first and go out most significant first.
  for (std::uint32_t i = 0; i < n; ++i) out[i] = is_integer() ? value_[n - 1 - i] : value_[i];
  return total;
}

std::uint32_t COpalDataAtom::DecodeNested(const std::uint8_t* data, std::uint32_t length, int) {
  // Clearing first and setting the header last leaves the atom empty after any failed decode.
  Clear();
  if (length == 0) return 0;
  const std::uint8_t n = data[0];
  if (n <= kTinyLast) {
    header_ = 0x81;
    value_[0] = n;
    return 1;
  }
  std::uint32_t head = 1, size = 0;
  std::uint16_t header = n;
  if (n >= kShortFirst && n <= kShortLast) {
    // Size 0 is accepted here, so A0 alone decodes as an empty byte string, whereas a medium atom
    // of size 0 is refused below.
    size = n & 0x0F;
  } else if (n >= kMediumFirst && n <= kMediumLast) {
    if (length < 2) return 0;
    head = 2;
    // The length has 11 bits, three from the first byte and eight from the second: D0 14 gives 20.
    size = ((n & 0x07u) << 8) | data[1];
    if (size == 0) return 0;
    header = static_cast<std::uint16_t>((n << 8) | size);
  } else {
    return 0;  // long atoms, reserved bytes and control tokens
  }
  // This must precede the copy: a medium header can announce up to 2047 bytes, and value_ holds
  // 32.
  if (size > kMaxValue || length < head + size) return 0;
  // Short integers are reversed into least significant first: 82 01 02 is stored as 02 01 and
  // reads as 258. Medium atoms keep wire order, whichever kind they are.
  const bool integer = header <= 0xFF && !(n & kByteStringBit);
  for (std::uint32_t i = 0; i < size; ++i)
    value_[i] = integer ? data[head + size - 1 - i] : data[head + i];
  header_ = header;
  return head + size;
}

void COpalDataAtom::Clear() {
  header_ = 0;
  value_.fill(0);
}

std::uint32_t COpalList::EncodedLength() const {
  std::uint32_t total = 2;
  for (const auto& e : elements_) total += e->EncodedLength();
  return total;
}

std::uint32_t COpalList::Encode(std::uint8_t* buffer, std::uint32_t capacity) const {
  const std::uint32_t total = EncodedLength();
  // This one check covers the children too, since the total includes their lengths.
  if (capacity < total) return 0;
  std::uint32_t at = 0;
  buffer[at++] = kStart;
  for (const auto& e : elements_) at += e->Encode(buffer + at, capacity - at);
  buffer[at++] = kEnd;
  // The count can be below total, because a named value with an empty name writes two bytes fewer
  // than its EncodedLength.
  return at;
}

std::uint32_t COpalList::DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) {
  elements_.clear();  // not Clear(): a status list refills itself there
  // A list at depth 8 may hold atoms, but a list or named value inside it would be at depth 9 and
  // fails.
  if (length == 0 || data[0] != kStart || depth > kOpalMaxDepth) return 0;
  std::uint32_t at = 1;
  while (at < length) {
    if (data[at] == kEnd) return at + 1;
    std::uint32_t used = 0;
    auto element = DecodeToken(data + at, length - at, depth + 1, &used);
    // A non-null element has consumed at least one byte, so the loop advances on each pass.
    if (!element) break;
    elements_.push_back(std::move(element));
    at += used;
  }
  elements_.clear();  // no end token inside the input, or an element not well formed
  return 0;
}

void COpalList::Clear() { elements_.clear(); }

void COpalList::Append(std::unique_ptr<COpalData> element) {
  // Dropping null here lets Encode, EncodedLength and Clone dereference elements unchecked.
  if (element) elements_.push_back(std::move(element));
}

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : name_(name), value_(Clone(value)) {}

std::uint32_t COpalNamePair::EncodedLength() const {
  return name_.EncodedLength() + (value_ ? value_->EncodedLength() : 0) + 2;
}

std::uint32_t COpalNamePair::Encode(std::uint8_t* buffer, std::uint32_t capacity) const {
  if (capacity < EncodedLength()) return 0;
  std::uint32_t at = 0;
  // With an empty name the value goes out bare, without start and end tokens.
  const bool named = name_.EncodedLength() > 0;
  if (named) {
    buffer[at++] = kStart;
    at += name_.Encode(buffer + at, capacity - at);
  }
  if (value_) at += value_->Encode(buffer + at, capacity - at);
  if (named) buffer[at++] = kEnd;
  return at;
}

std::uint32_t COpalNamePair::DecodeNested(const std::uint8_t* data, std::uint32_t length, int depth) {
  Clear();
  if (length == 0 || data[0] != kStart || depth > kOpalMaxDepth) return 0;
  std::uint32_t at = 1;
  // The name must be an atom; a list or control token here fails the pair. F2 07 01 F3 decodes to
  // name 7, value 1, and consumes 4 bytes.
  std::uint32_t used = name_.Decode(data + at, length - at);
  if (used == 0) return 0;
  at += used;
  value_ = DecodeToken(data + at, length - at, depth + 1, &used);
  if (value_) {
    at += used;
    // The value may end exactly at the input's end, so the bound is tested before the end token is
    // read.
    if (at < length && data[at] == kEnd) return at + 1;
  }
  Clear();
  return 0;
}

void COpalNamePair::Clear() {
  name_.Clear();
  value_.reset();
}

std::unique_ptr<COpalData> Clone(const COpalData& token) {
  if (const auto* atom = dynamic_cast<const COpalDataAtom*>(&token))
    return std::make_unique<COpalDataAtom>(*atom);
  if (const auto* pair = dynamic_cast<const COpalNamePair*>(&token)) {
    auto copy = std::make_unique<COpalNamePair>();
    copy->name_ = pair->name_;
    if (pair->value_) copy->value_ = Clone(*pair->value_);
    return copy;
  }
  // A class derived from COpalList also matches and is copied as a plain COpalList.
  if (const auto* list = dynamic_cast<const COpalList*>(&token)) {
    auto copy = std::make_unique<COpalList>();
    for (const auto& e : list->elements()) copy->Append(Clone(*e));
    return copy;
  }
  return nullptr;
}

std::unique_ptr<COpalData> DecodeToken(const std::uint8_t* data, std::uint32_t length, int depth,
                                       std::uint32_t* consumed) {
  *consumed = 0;
  if (length == 0) return nullptr;
  std::unique_ptr<COpalData> token;
  // Other control tokens, such as a stray F1 or F9, go to the atom decoder, which refuses them.
  if (data[0] == kOpalStartList)
    token = std::make_unique<COpalList>();
  else if (data[0] == kOpalStartName)
    token = std::make_unique<COpalNamePair>();
  else
    token = std::make_unique<COpalDataAtom>();
  *consumed = token->DecodeNested(data, length, depth);
  if (*consumed == 0) return nullptr;
  return token;
}
