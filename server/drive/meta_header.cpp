/*
 * Builds the header stored with a configuration record and computes the CRC-32 values by which a
 * reader checks both.
 */
#include "server/drive/meta_header.h"

#include <cstring>

#include <zlib.h>

std::uint32_t meta_crc32(const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(
      crc32_z(0, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

std::uint32_t meta_header_crc(const DravoMetaHeader& header) {
  // Covers only the bytes in front of HeaderCrc, so the stored checksum never enters its own
  // calculation.
  return meta_crc32(&header, offsetof(DravoMetaHeader, HeaderCrc));
}

DravoMetaHeader build_meta_header(const std::string& record, std::uint64_t uuid_low,
                                  std::uint64_t uuid_high, std::uint64_t timestamp) {
  DravoMetaHeader header{};
  std::memcpy(header.Magic, kDravoMetaMagic, sizeof header.Magic);
  header.Version = kDravoMetaVersion;
  header.Timestamp = timestamp;
  header.UuidLow = uuid_low;
  header.UuidHigh = uuid_high;
  header.DravoConfSize = static_cast<std::uint32_t>(record.size());
  header.DravoConfCrc = meta_crc32(record.data(), record.size());
  // Must stay last, since it covers the fields set above, the record's size and checksum included.
  header.HeaderCrc = meta_header_crc(header);
  return header;
}
