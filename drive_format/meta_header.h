// The metadata area behind every drive's data area: its region table and the
// header written in front of each configuration copy, as the server writes
// them and the client's restore reads them.
//
// The area begins at byte sects × 512 of the drive (the 64 MiB the data area
// leaves free at the end). Region 0 holds a DravoMetaHeader, region 1 the
// serialized DravoConfig whose length and CRC-32 the header states:
//
//   DravoMetaHeader header = build_meta_header(record, uuid_low, uuid_high, now);
//   drive->WriteMetadataPart(kMetaHeaderPart, &header, sizeof header);
//   drive->WriteMetadataPart(kMetaConfigPart, record.data(), record.size());
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <zlib.h>

struct MetadataRegion {
  const char* name;
  std::uint64_t offset;  // bytes from the start of the metadata area
  std::uint64_t size;    // bytes
};

// Parts 0 and 1 are the copy every reader knows. Parts 2 and 3 hold a second
// copy of the same layout, written before the first (server/drive/meta_copy.h).
inline constexpr int kMetaHeaderPart = 0;
inline constexpr int kMetaConfigPart = 1;
inline constexpr int kMetaSecondHeaderPart = 2;
inline constexpr int kMetaSecondConfigPart = 3;
inline constexpr std::array<MetadataRegion, 4> metadata_regions{{
    {"DRAVO_META_HEADER", 0, 4096},
    {"DRAVO_META_CONFIG", 4096, 0x200000},
    {"DRAVO_META_HEADER_2", 0x201000, 4096},
    {"DRAVO_META_CONFIG_2", 0x202000, 0x200000},
}};
static_assert(metadata_regions[kMetaSecondHeaderPart].offset ==
              metadata_regions[kMetaConfigPart].offset + metadata_regions[kMetaConfigPart].size);

// What a drive leaves free behind its data area for the metadata area.
inline constexpr std::uint64_t kMetadataReserveBytes = 64ull << 20;

// What WipeMetadata clears at the start of the area.
inline constexpr std::uint64_t kMetaWipeBytes = 0x8000;

inline constexpr char kDravoMetaMagic[16] = "DravoTech Magic";  // 15 characters and a 0
inline constexpr std::uint64_t kDravoMetaVersion = 1;

// Little-endian; every byte not listed is 0. Readers and writers take the
// records in place, which only a little-endian host may do.
static_assert(std::endian::native == std::endian::little);
#pragma pack(push, 1)
struct DravoMetaHeader {
  char Magic[16];               // kDravoMetaMagic
  std::uint32_t Reserved_1;     // 0; nonzero in the old layout, where it holds the record length
  std::uint32_t Reserved_2;     // 0
  std::uint64_t Version;        // kDravoMetaVersion
  std::uint64_t Timestamp;      // time of the save, seconds since 1970 UTC
  std::uint64_t UuidLow;        // the record's uuid_low
  std::uint64_t UuidHigh;       // the record's uuid_high
  std::uint32_t DravoConfSize;  // bytes of the serialized record in region 1
  std::uint32_t DravoConfCrc;   // zlib crc32 (from 0) of those bytes
  std::uint32_t HeaderCrc;      // zlib crc32 (from 0) of header bytes 0 to 63
  std::uint8_t Rsvd[4028];
};
#pragma pack(pop)
static_assert(sizeof(DravoMetaHeader) == 4096);
static_assert(offsetof(DravoMetaHeader, Reserved_1) == 16);
static_assert(offsetof(DravoMetaHeader, Reserved_2) == 20);
static_assert(offsetof(DravoMetaHeader, Version) == 24);
static_assert(offsetof(DravoMetaHeader, Timestamp) == 32);
static_assert(offsetof(DravoMetaHeader, UuidLow) == 40);
static_assert(offsetof(DravoMetaHeader, UuidHigh) == 48);
static_assert(offsetof(DravoMetaHeader, DravoConfSize) == 56);
static_assert(offsetof(DravoMetaHeader, DravoConfCrc) == 60);
static_assert(offsetof(DravoMetaHeader, HeaderCrc) == 64);
static_assert(offsetof(DravoMetaHeader, Rsvd) == 68);
static_assert(sizeof(DravoMetaHeader) == metadata_regions[kMetaHeaderPart].size);

// zlib crc32 started from 0.
inline std::uint32_t meta_crc32(const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(
      crc32_z(0, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

// The CRC-32 of header bytes 0 to 63, which HeaderCrc must equal.
inline std::uint32_t meta_header_crc(const DravoMetaHeader& header) {
  return meta_crc32(&header, offsetof(DravoMetaHeader, HeaderCrc));
}

// A complete current-layout header for `record`, both checksums filled.
inline DravoMetaHeader build_meta_header(const std::string& record, std::uint64_t uuid_low,
                                         std::uint64_t uuid_high, std::uint64_t timestamp) {
  DravoMetaHeader header{};
  std::memcpy(header.Magic, kDravoMetaMagic, sizeof header.Magic);
  header.Version = kDravoMetaVersion;
  header.Timestamp = timestamp;
  header.UuidLow = uuid_low;
  header.UuidHigh = uuid_high;
  header.DravoConfSize = static_cast<std::uint32_t>(record.size());
  header.DravoConfCrc = meta_crc32(record.data(), record.size());
  header.HeaderCrc = meta_header_crc(header);
  return header;
}
