/*
 * Builds the byte records for sending to and receiving from a drive's security protocol. Both
 * encoders share one 12-byte head writer and start from zeroed storage, so the trailing u32 needs
 * no write of its own.
 */
#include "server/drive/opal/opal_security_records.h"

#include <cstring>

namespace {

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_head(std::uint8_t* record, std::uint32_t instance, std::uint8_t protocol, std::uint16_t comid,
              std::uint32_t length) {
  put32(record, instance);
  record[4] = protocol;
  record[5] = 0;
  record[6] = static_cast<std::uint8_t>(comid);
  // Low byte first: ComID 0x07FE is stored as FE 07.
  record[7] = static_cast<std::uint8_t>(comid >> 8);
  put32(record + 8, length);
}

}  // namespace

std::vector<std::uint8_t> EncodeIfSendRecord(std::uint32_t instance, std::uint8_t protocol, std::uint16_t comid,
                                             const std::uint8_t* data, std::uint32_t length) {
  // Widening length before the sum avoids 32-bit wraparound where size_t is 64 bits. For 512 data
  // bytes the record has 528: data at 12 to 523, zeros at 524 to 527.
  std::vector<std::uint8_t> record(std::size_t{length} + kIfRecordHeaderSize + 4, 0);
  put_head(record.data(), instance, protocol, comid, length);
  if (length) std::memcpy(record.data() + kIfRecordHeaderSize, data, length);
  return record;
}

std::array<std::uint8_t, kIfRecvRecordSize> EncodeIfRecvRecord(std::uint32_t instance, std::uint8_t protocol,
                                                               std::uint16_t comid) {
  std::array<std::uint8_t, kIfRecvRecordSize> record{};
  put_head(record.data(), instance, protocol, comid, 0);
  return record;
}
