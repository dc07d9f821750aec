// Writes a metadata header and configuration copy onto a disk of the simulated machine
// through the platform's file calls, the way the server lays them out.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/internal/windowslib/native_endian.h"
#include "platform/win32_files.h"

namespace dravoctl::testing {

struct MetaCopy {
  std::string config;             // the copy's bytes
  std::uint64_t timestamp = 1700000000;
  std::size_t magic_at = 0;       // where "DravoTech Magic" stands in the 16 magic bytes
  bool bad_magic = false;
  std::uint32_t header_crc_xor = 0;  // non-zero: a wrong stored header CRC
  std::uint32_t config_crc_xor = 0;
  std::int64_t size_field = -1;   // -1: the copy's length
  std::uint8_t uuid_first = 0x10; // bytes 40 to 55 count up from here
};

inline std::uint32_t TestCrc(const void* data, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(0, static_cast<const Bytef*>(data), uInt(n)));
}

// The header and the copy padded to whole 4096-byte blocks.
inline std::vector<std::uint8_t> MetaBytes(const MetaCopy& c) {
  namespace endian = windowslib::NativeEndian;
  const std::size_t padded = (c.config.size() + 4095) / 4096 * 4096;
  std::vector<std::uint8_t> bytes(4096 + padded, 0);
  if (!c.bad_magic) std::memcpy(bytes.data() + c.magic_at, "DravoTech Magic", 15);
  endian::PutUint64(&bytes[24], 1);
  endian::PutUint64(&bytes[32], c.timestamp);
  for (int i = 0; i < 16; ++i) bytes[40 + i] = std::uint8_t(c.uuid_first + i);
  endian::PutUint32(&bytes[56], c.size_field < 0 ? std::uint32_t(c.config.size())
                                                  : std::uint32_t(c.size_field));
  endian::PutUint32(&bytes[60], TestCrc(c.config.data(), c.config.size()) ^ c.config_crc_xor);
  endian::PutUint32(&bytes[64], TestCrc(bytes.data(), 64) ^ c.header_crc_xor);
  std::memcpy(bytes.data() + 4096, c.config.data(), c.config.size());
  return bytes;
}

// `bytes` at `offset` of the disk "\\.\PhysicalDrive<n>".
inline void WriteDisk(int disk, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk);
  plat::HANDLE h = plat::CreateFileA(path.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                                     plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                     plat::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE) << path;
  plat::LARGE_INTEGER at{};
  at.QuadPart = plat::LONGLONG(offset);
  plat::DWORD written = 0;
  EXPECT_TRUE(plat::SetFilePointerEx(h, at, nullptr, plat::FILE_BEGIN));
  EXPECT_TRUE(plat::WriteFile(h, bytes.data(), plat::DWORD(bytes.size()), &written, nullptr)) << path;
  plat::CloseHandle(h);
}

// The header where the restore looks: 64 MiB before the length rounded down to 4096 bytes.
inline std::uint64_t MetaOffset(std::uint64_t disk_bytes) {
  return disk_bytes / 4096 * 4096 - (64ull << 20);
}

}  // namespace dravoctl::testing
