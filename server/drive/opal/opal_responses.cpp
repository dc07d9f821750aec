/*
 * Turns bytes received from the drive into a session number or a method status. Each constructor
 * has Parse bound and copy the ComPacket, then decodes the payload from that copy, so the caller's
 * buffer is not needed afterwards. When Parse returns 0, nothing is decoded.
 */
#include "server/drive/opal/opal_responses.h"

#include <spdlog/spdlog.h>

#include "server/drive/opal/opal_packet_headers.h"

namespace {

constexpr const char* kUnsupportedAtom = "Unsupported ATOM type!!!";
constexpr std::uint32_t kComPacketLengthOffset = 16;
constexpr std::uint32_t kMinComPacketLength = kOpalPayloadOffset - kOpalComPacketHeaderSize;  // 36

// TSN headers the drive might send: tiny, 1 to 4 bytes, or 8 bytes (low half).
bool tsn_of(const COpalDataAtom& atom, std::uint32_t* tsn) {
  // A decoded tiny atom carries header 0x81, so the first range covers it.
  const std::uint16_t h = atom.header();
  if ((h >= 0x81 && h <= 0x84) || h == 0x88) {
    *tsn = static_cast<std::uint32_t>(atom.uint_value());
    return true;
  }
  // Five to seven bytes give 0, which TperSessionId reports as false.
  if (h >= 0x85 && h <= 0x87) {
    *tsn = 0;
    return true;
  }
  if (h >= 0x89 && h <= 0xA0) spdlog::error(kUnsupportedAtom);
  return false;
}

}  // namespace

std::uint32_t OpalComPacketLength(const std::uint8_t* received) {
  return OpalReadBe32(received + kComPacketLengthOffset);
}

std::uint32_t COpalResponse::Parse(const std::uint8_t* received, std::uint32_t length) {
  copy_.clear();
  total_length_ = payload_offset_ = 0;
  if (length < kOpalComPacketHeaderSize) return 0;
  const std::uint32_t compacket = OpalComPacketLength(received);
  // The header check above keeps the subtraction from wrapping: with 4096 bytes received, lengths
  // 36 to 4076 pass. The lower bound keeps payload_length() from wrapping.
  if (compacket < kMinComPacketLength || compacket > length - kOpalComPacketHeaderSize) return 0;
  total_length_ = compacket + kOpalComPacketHeaderSize;
  copy_.assign(received, received + total_length_);
  payload_offset_ = kOpalPayloadOffset;
  return payload_offset_;
}

COpalSessionResp::COpalSessionResp(const std::uint8_t* received, std::uint32_t length) {
  if (Parse(received, length)) payload_.Decode(payload(), payload_length());
}

bool COpalSessionResp::TperSessionId(std::uint32_t* tsn) const {
  int positional = 0;
  for (const auto& element : payload_.args().elements()) {
    if (dynamic_cast<const COpalNamePair*>(element.get())) continue;
    // Arguments 1, 4097 yield 4097; a list in second place yields false.
    if (++positional < 2) continue;
    const auto* atom = dynamic_cast<const COpalDataAtom*>(element.get());
    return atom && tsn_of(*atom, tsn) && *tsn != 0;
  }
  return false;
}

COpalMethodResp::COpalMethodResp(const std::uint8_t* received, std::uint32_t length) {
  if (!Parse(received, length)) return;
  const std::uint8_t* data = payload();
  const std::uint32_t size = payload_length();
  const std::uint32_t used = results_.Decode(data, size);
  if (used == 0) return;
  // The bound comes first because the list may fill the payload, leaving no byte to read at used.
  if (used < size && data[used] == kOpalEndOfData) {
    method_status_.Decode(data + used + 1, size - used - 1);
  } else {
    results_.Clear();
  }
}
