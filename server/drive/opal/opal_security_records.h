// Request records of the driver's security-protocol commands IOCTL_SEC_SEND
// (IF-SEND) and IOCTL_SEC_RECV (IF-RECV), little-endian:
//
//   0  u32 instance (the drive's PD slot)
//   4  u8  security protocol, 5 u8 0
//   6  u16 protocol-specific value (the ComID)
//   8  u32 data length (IF-SEND) or 0 (IF-RECV)
//   12 IF-SEND: the data, then a u32 0; IF-RECV: a u32 0
//
// The receive length is the size of the driver request's reply buffer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

inline constexpr std::uint32_t kIfRecordHeaderSize = 12;
inline constexpr std::uint32_t kIfRecvRecordSize = 16;

std::vector<std::uint8_t> EncodeIfSendRecord(std::uint32_t instance, std::uint8_t protocol, std::uint16_t comid,
                                             const std::uint8_t* data, std::uint32_t length);
std::array<std::uint8_t, kIfRecvRecordSize> EncodeIfRecvRecord(std::uint32_t instance, std::uint8_t protocol,
                                                               std::uint16_t comid);
