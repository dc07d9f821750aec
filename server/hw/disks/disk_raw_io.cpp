/*
 * Opens the disk anew for each call, moves to the offset and transfers there, widening requests
 * under 4096 bytes to a whole block. The file position links the steps: ReadFile and WriteFile
 * start at it and advance it, while the offset passed to transfer serves only the log. The handle
 * must therefore be positioned before a helper transfers.
 */
#include "server/hw/disks/disk_raw_io.h"

#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/hw/sys/scoped_handle.h"
#include <cerrno>

namespace {

constexpr std::uint32_t kBlock = 4096;

bool seek_to(plat::HANDLE disk, std::uint64_t offset) {
  plat::LARGE_INTEGER wanted{}, reached{};
  wanted.QuadPart = static_cast<plat::LONGLONG>(offset);
  if (plat::SetFilePointerEx(disk, wanted, &reached, plat::FILE_BEGIN) &&
      reached.QuadPart == wanted.QuadPart)
    return true;
  spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                reached.QuadPart);
  return false;
}

// One transfer of `length` bytes; a short count is a failure too.
bool transfer(plat::HANDLE disk, std::uint8_t* data, std::uint64_t offset, std::uint32_t length,
              bool read) {
  plat::DWORD done = 0;
  const bool ok = read ? plat::ReadFile(disk, data, length, &done, nullptr)
                       : plat::WriteFile(disk, data, length, &done, nullptr);
  if (ok && done == length) return true;
  // After a successful call with a short count the last error says nothing about the shortage, so
  // end-of-file is logged instead.
  const plat::DWORD error = ok ? plat::ERROR_HANDLE_EOF : plat::GetLastError();
  if (read)
    spdlog::error("Failed to read offset({})-({})bytes => {}", offset, length, error);
  else
    spdlog::error("Failed to write offset({})-({})bytes => {}", offset, length, error);
  return false;
}

// A short write goes through the block it lies in: read it, lay the caller's
// bytes over it and write it back, so that the rest of the block keeps its data.
bool write_short(plat::HANDLE disk, const void* buffer, std::uint64_t offset,
                 std::uint32_t length) {
  std::vector<std::uint8_t> block(kBlock, 0);
  // The read moved the position 4096 bytes on; without the second seek the write would hit the
  // next block. A 512-byte write at 8192 reads 8192 to 12287, replaces the first 512 bytes and
  // writes all 4096 back at 8192.
  if (!transfer(disk, block.data(), offset, kBlock, true) || !seek_to(disk, offset)) return false;
  std::memcpy(block.data(), buffer, length);
  return transfer(disk, block.data(), offset, kBlock, false);
}

bool read_short(plat::HANDLE disk, void* buffer, std::uint64_t offset, std::uint32_t length) {
  // The caller's buffer need only hold `length` bytes, so the whole block cannot be read straight
  // into it.
  std::vector<std::uint8_t> block(kBlock, 0);
  if (!transfer(disk, block.data(), offset, kBlock, true)) return false;
  std::memcpy(buffer, block.data(), length);
  return true;
}

}  // namespace

int disk_raw_io(const std::string& path, void* buffer, std::uint64_t offset, std::uint32_t length,
                bool read) {
  const ScopedHandle disk = open_device(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0);
  if (!disk.valid()) {
    spdlog::error("Failed to CreateFile {}: {}", path, plat::GetLastError());
    return -EACCES;
  }
  // A new handle stands at 0 already.
  if (offset != 0 && !seek_to(disk.get(), offset)) return -EIO;
  bool ok;
  // Length 0 goes the short way too and still reads a block. From 4096 up the length reaches
  // Windows unchanged, and a raw disk takes only multiples of its sector size.
  if (length < kBlock)
    ok = read ? read_short(disk.get(), buffer, offset, length)
              : write_short(disk.get(), buffer, offset, length);
  else
    ok = transfer(disk.get(), static_cast<std::uint8_t*>(buffer), offset, length, read);
  return ok ? 0 : -EIO;
}

int disk_flush(const std::string& path) {
  // FlushFileBuffers requires a handle with write access.
  const ScopedHandle disk = open_device(path, plat::GENERIC_READ | plat::GENERIC_WRITE, 0);
  if (!disk.valid()) {
    spdlog::error("Failed to CreateFile {}: {}", path, plat::GetLastError());
    return -EACCES;
  }
  if (!plat::FlushFileBuffers(disk.get())) {
    spdlog::error("Failed to flush {}: {}", path, plat::GetLastError());
    return -EIO;
  }
  return 0;
}
