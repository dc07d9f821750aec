/*
 * Writes the header records as big-endian bytes and reads 32-bit fields back. The encoders chain
 * put16() and put32(), each returning the next write position, so the order of the calls is the
 * wire layout and struct padding plays no part.
 */
#include "server/drive/opal/opal_packet_headers.h"

#include <cstring>

namespace {

// Does no bounds check; the encoders compare capacity with the whole header size before the first
// write.
std::uint8_t* put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
  return at + 2;
}

std::uint8_t* put32(std::uint8_t* at, std::uint32_t v) {
  return put16(put16(at, static_cast<std::uint16_t>(v >> 16)), static_cast<std::uint16_t>(v));
}

}  // namespace

std::uint32_t EncodeComPacketHeader(const OpalComPacketHeader& h, std::uint8_t* buffer,
                                    std::uint32_t capacity) {
  if (capacity < kOpalComPacketHeaderSize) return 0;
  std::uint8_t* at = put32(buffer, h.reserved);
  at = put16(at, h.comid);
  at = put16(at, h.comid_extension);
  at = put32(at, h.outstanding_data);
  at = put32(at, h.min_transfer);
  put32(at, h.length);
  return kOpalComPacketHeaderSize;
}

std::uint32_t EncodePacketHeader(const OpalPacketHeader& h, std::uint8_t* buffer,
                                 std::uint32_t capacity) {
  if (capacity < kOpalPacketHeaderSize) return 0;
  std::uint8_t* at = put32(buffer, h.tsn);
  at = put32(at, h.hsn);
  at = put32(at, h.sequence_number);
  at = put16(at, h.reserved);
  at = put16(at, h.ack_type);
  at = put32(at, h.acknowledgement);
  put32(at, h.length);
  return kOpalPacketHeaderSize;
}

std::uint32_t EncodeSubPacketHeader(const OpalSubPacketHeader& h, std::uint8_t* buffer,
                                    std::uint32_t capacity) {
  if (capacity < kOpalSubPacketHeaderSize) return 0;
  std::memcpy(buffer, h.reserved, sizeof h.reserved);
  // Kind lands at offset 6 and length at offset 8, right after the six reserved bytes.
  put32(put16(buffer + sizeof h.reserved, h.kind), h.length);
  return kOpalSubPacketHeaderSize;
}

std::uint32_t OpalReadBe32(const std::uint8_t* at) {
  // Each shifted byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24 as
  // an int would reach the sign bit.
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
