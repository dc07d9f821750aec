// The three headers in front of every TCG Storage transfer (ComPacket, Packet,
// SubPacket), as records and their big-endian wire encoders.
//
// Each encoder writes the fields in wire order and returns the header's size,
// or 0 without writing when `capacity` is smaller.
#pragma once

#include <cstdint>

struct OpalComPacketHeader {
  std::uint32_t reserved = 0;
  std::uint16_t comid = 0;
  std::uint16_t comid_extension = 0;
  std::uint32_t outstanding_data = 0;
  std::uint32_t min_transfer = 0;
  std::uint32_t length = 0;  // bytes after this header
};

struct OpalPacketHeader {
  std::uint32_t tsn = 0;
  std::uint32_t hsn = 0;
  std::uint32_t sequence_number = 0;
  std::uint16_t reserved = 0;
  std::uint16_t ack_type = 0;
  std::uint32_t acknowledgement = 0;
  std::uint32_t length = 0;  // SubPacket header + payload + padding
};

struct OpalSubPacketHeader {
  std::uint8_t reserved[6] = {};
  std::uint16_t kind = 0;    // 0: data
  std::uint32_t length = 0;  // payload bytes, padding excluded
};

inline constexpr std::uint32_t kOpalComPacketHeaderSize = 20;
inline constexpr std::uint32_t kOpalPacketHeaderSize = 24;
inline constexpr std::uint32_t kOpalSubPacketHeaderSize = 12;
// Where the payload of a transfer starts.
inline constexpr std::uint32_t kOpalPayloadOffset =
    kOpalComPacketHeaderSize + kOpalPacketHeaderSize + kOpalSubPacketHeaderSize;
static_assert(kOpalPayloadOffset == 56);

std::uint32_t EncodeComPacketHeader(const OpalComPacketHeader& h, std::uint8_t* buffer,
                                    std::uint32_t capacity);
std::uint32_t EncodePacketHeader(const OpalPacketHeader& h, std::uint8_t* buffer,
                                 std::uint32_t capacity);
std::uint32_t EncodeSubPacketHeader(const OpalSubPacketHeader& h, std::uint8_t* buffer,
                                    std::uint32_t capacity);

// A big-endian 32-bit field of a received transfer.
std::uint32_t OpalReadBe32(const std::uint8_t* at);
