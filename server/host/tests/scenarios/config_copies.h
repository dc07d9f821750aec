// What the scenarios read of the configuration at rest, without the server:
// dravo.conf and the copies in each simulated drive's metadata area, found
// by their magic in the 64 MiB the drive keeps behind its data area.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "dravoapi_private.pb.h"
#include "platform/paths.h"
#include "server/host/tests/scenarios/scenario.h"
#include "server/host/tests/server_process.h"
#include "server/hw/sys/install_paths.h"

namespace scenario {

inline std::filesystem::path dravo_conf() { return plat::host_path(get_config_path()); }

inline std::optional<dvapi::DravoConfig> read_dravo_conf(const std::filesystem::path& file = dravo_conf()) {
  dvapi::DravoConfig config;
  std::ifstream in(file, std::ios::binary);
  if (!in || !config.ParseFromIstream(&in)) return std::nullopt;
  return config;
}

inline void write_dravo_conf(const dvapi::DravoConfig& config) {
  std::ofstream out(dravo_conf(), std::ios::binary | std::ios::trunc);
  config.SerializeToOstream(&out);
}

// dravo.conf made unwritable while the server runs: a folder takes the name
// of its temporary file.
inline std::filesystem::path dravo_conf_blocker() { return dravo_conf().string() + ".tmp"; }
inline void block_dravo_conf() { std::filesystem::create_directory(dravo_conf_blocker()); }

// The block lifted; true once the worker's retry saved the file again.
inline bool unblock_dravo_conf_and_await_save() {
  const std::optional<dvapi::DravoConfig> before = read_dravo_conf();
  std::filesystem::remove(dravo_conf_blocker());
  return before && eventually(
                       [&] {
                         const std::optional<dvapi::DravoConfig> now = read_dravo_conf();
                         return now && now->config_epoch() > before->config_epoch();
                       },
                       std::chrono::seconds(10));
}

// One slot of a drive's metadata area: its header and the record behind it.
struct CopySlot {
  bool present = false;  // a header with the magic
  bool whole = false;    // both checksums hold and the record parses
  dvapi::DravoConfig record;
};

// The copies of one drive image: the one every reader knows (header at the
// start of the area) and the second the server writes before it.
struct DriveCopies {
  CopySlot first;
  CopySlot second;
  bool any_whole() const { return first.whole || second.whole; }
  // The newest whole record, first slot on a tie.
  const dvapi::DravoConfig* newest() const {
    const CopySlot* best = nullptr;
    for (const CopySlot* slot : {&first, &second})
      if (slot->whole && (!best || slot->record.config_epoch() > best->record.config_epoch())) best = slot;
    return best ? &best->record : nullptr;
  }
};

namespace copies_detail {

constexpr std::uint64_t kAreaBytes = 64ull << 20;
constexpr std::uint64_t kSecondSlot = 0x201000;  // behind the first slot's 4 KiB header and 2 MiB record

inline std::uint32_t crc(const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), length));
}

inline std::uint32_t u32(const char* at) {
  std::uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline CopySlot read_slot(std::istream& image, std::uint64_t header_at, std::uint64_t record_at) {
  CopySlot slot;
  char header[4096] = {};
  image.clear();
  image.seekg(static_cast<std::streamoff>(header_at));
  if (!image.read(header, sizeof header) || std::memcmp(header, "DravoTech Magic", 16) != 0) return slot;
  slot.present = true;
  if (crc(header, 64) != u32(header + 64)) return slot;
  const std::uint32_t size = u32(header + 56);
  if (size > 0x200000) return slot;
  std::string record(size, '\0');
  image.seekg(static_cast<std::streamoff>(record_at));
  if (!image.read(record.data(), size) || crc(record.data(), size) != u32(header + 60)) return slot;
  slot.whole = slot.record.ParseFromString(record);
  return slot;
}

// Writes `record` into the slot whose header lies at `header_at`, with the
// header's length and checksums to match.
inline void write_slot(std::fstream& image, std::uint64_t header_at, const dvapi::DravoConfig& record) {
  const std::string bytes = record.SerializeAsString();
  char header[4096] = {};
  image.clear();
  image.seekg(static_cast<std::streamoff>(header_at));
  image.read(header, sizeof header);
  const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
  const std::uint32_t record_crc = crc(bytes.data(), bytes.size());
  std::memcpy(header + 56, &size, sizeof size);
  std::memcpy(header + 60, &record_crc, sizeof record_crc);
  const std::uint32_t header_crc = crc(header, 64);
  std::memcpy(header + 64, &header_crc, sizeof header_crc);
  image.seekp(static_cast<std::streamoff>(header_at));
  image.write(header, sizeof header);
  image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace copies_detail

// A drive of the machine file: NVMe namespace n, or a disk by its id; both
// convert implicitly, so callers keep naming NVMe drives by number.
struct DriveId {
  DriveId(int nvme) : id("nvme" + std::to_string(nvme)) {}
  DriveId(const char* disk) : id(disk) {}
  std::string id;
};

inline std::filesystem::path drive_image(const std::filesystem::path& root, const DriveId& drive) {
  return root / "machine" / "images" / (drive.id + ".img");
}

// Where the first slot's header lies on the image: the area starts within the
// last 64 MiB, at a 4 KiB boundary. None without a header there.
inline std::optional<std::uint64_t> first_header_at(const std::filesystem::path& root, const DriveId& drive) {
  using namespace copies_detail;
  const std::filesystem::path file = drive_image(root, drive);
  std::ifstream image(file, std::ios::binary);
  std::error_code ec;
  const std::uint64_t bytes = std::filesystem::file_size(file, ec);
  if (!image || ec || bytes < kAreaBytes) return std::nullopt;
  std::vector<char> tail(kAreaBytes);
  image.seekg(static_cast<std::streamoff>(bytes - kAreaBytes));
  image.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  for (std::uint64_t at = 0; at + 16 <= tail.size(); at += 4096)
    if (std::memcmp(tail.data() + at, "DravoTech Magic", 16) == 0) return bytes - kAreaBytes + at;
  return std::nullopt;
}

// The copies on the image of `drive` of the machine under `root`.
// Both slots of the area that starts at `area` on the drive's image.
inline DriveCopies read_drive_copies_at(const std::filesystem::path& root, const DriveId& drive, std::uint64_t area) {
  using namespace copies_detail;
  DriveCopies copies;
  std::ifstream image(drive_image(root, drive), std::ios::binary);
  if (!image) return copies;
  copies.first = read_slot(image, area, area + 4096);
  copies.second = read_slot(image, area + kSecondSlot, area + kSecondSlot + 4096);
  return copies;
}

inline DriveCopies read_drive_copies(const std::filesystem::path& root, const DriveId& drive) {
  const std::optional<std::uint64_t> area = first_header_at(root, drive);
  return area ? read_drive_copies_at(root, drive, *area) : DriveCopies{};
}

// Where the area behind the drive's capacity starts on its image, and the
// bytes of both its slots (headers and records).
inline std::uint64_t full_area(const std::filesystem::path& root, int drive) {
  return (std::filesystem::file_size(drive_image(root, drive)) & ~4095ull) - copies_detail::kAreaBytes;
}
inline constexpr std::uint64_t kBothSlotsBytes = 0x402000;

// The bytes [at, at + length) of the drive's image, and bytes written at `at`.
inline std::string read_image(const std::filesystem::path& root, int drive, std::uint64_t at, std::uint64_t length) {
  std::ifstream in(drive_image(root, drive), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  EXPECT_TRUE(in) << drive_image(root, drive);
  return bytes;
}
inline void write_image(const std::filesystem::path& root, int drive, std::uint64_t at, const std::string& bytes) {
  std::fstream out(drive_image(root, drive), std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out) << drive_image(root, drive);
}

// Flips one bit of the first slot's header on the image; false without one.
inline bool flip_first_header_bit(const std::filesystem::path& root, int drive, std::uint64_t byte, int bit) {
  const std::optional<std::uint64_t> area = first_header_at(root, drive);
  std::fstream image(drive_image(root, drive), std::ios::binary | std::ios::in | std::ios::out);
  if (!area || !image) return false;
  char value = 0;
  image.seekg(static_cast<std::streamoff>(*area + byte));
  image.read(&value, 1);
  value = static_cast<char>(value ^ (1 << bit));
  image.seekp(static_cast<std::streamoff>(*area + byte));
  image.write(&value, 1);
  return static_cast<bool>(image);
}

// Rewrites each whole copy on the drive as `change` makes its record, as a
// server of another layout would have written it.
template <class Change>
void rewrite_drive_copies(const std::filesystem::path& root, int drive, Change change) {
  using namespace copies_detail;
  const std::optional<std::uint64_t> area = first_header_at(root, drive);
  std::fstream image(drive_image(root, drive), std::ios::binary | std::ios::in | std::ios::out);
  if (!area || !image) return;
  for (const std::uint64_t header_at : {*area, *area + kSecondSlot}) {
    CopySlot slot = read_slot(image, header_at, header_at + 4096);
    if (!slot.whole) continue;
    change(slot.record);
    write_slot(image, header_at, slot.record);
  }
}

}  // namespace scenario
