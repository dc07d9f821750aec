// Where a disk's blocks live: a sparse image file under the root folder, or
// (a controller's `in_memory` option) this process's memory.
//
// The image file is shared by every process of the machine (pread/pwrite at the
// byte offset, so concurrent writers of different blocks never disturb each
// other). Blocks in memory are this process's alone and gone with it: they
// spare the benchmarks the file system's cost per byte. Media-error ranges are fault knobs of this process: a read that
// touches one fails with ERROR_CRC; writes still land.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <sys/uio.h>

#include "platform/annotated_mutex.h"
#include "platform/win32_types.h"

namespace sim {

class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual std::uint64_t size() const = 0;
  // Win32 results: ERROR_SUCCESS, ERROR_CRC (a media error), ERROR_IO_DEVICE.
  virtual plat::DWORD readv(std::uint64_t offset, const iovec* iov, int count) = 0;
  virtual plat::DWORD writev(std::uint64_t offset, const iovec* iov, int count) = 0;
  // The range reads as zeros afterwards.
  virtual plat::DWORD trim(std::uint64_t offset, std::uint64_t length) = 0;
  virtual plat::DWORD flush() = 0;

  plat::DWORD read(std::uint64_t offset, void* buffer, std::size_t length) {
    const iovec v{buffer, length};
    return readv(offset, &v, 1);
  }
  plat::DWORD write(std::uint64_t offset, const void* buffer, std::size_t length) {
    const iovec v{const_cast<void*>(buffer), length};
    return writev(offset, &v, 1);
  }
};

class ImageStore final : public BlockStore {
 public:
  // Opens (creating, sparse) the image of `size` bytes; null when it cannot.
  static std::shared_ptr<ImageStore> open(const std::filesystem::path& file, std::uint64_t size);
  // Zeroed blocks of `size` bytes in memory, committed as they are written; null when they cannot be mapped.
  static std::shared_ptr<ImageStore> in_memory(std::uint64_t size);
  ~ImageStore() override;

  std::uint64_t size() const override { return size_; }
  plat::DWORD readv(std::uint64_t offset, const iovec* iov, int count) override;
  plat::DWORD writev(std::uint64_t offset, const iovec* iov, int count) override;
  plat::DWORD trim(std::uint64_t offset, std::uint64_t length) override;
  plat::DWORD flush() override;

  // Whether the drive's volatile write cache is on: while it is, writes of an
  // image wait for a flush to be safe from a power cut (power_cut.h). Set
  // before the store is shared; without it every write is safe on completion.
  void set_volatile_cache(std::function<bool()> on) { volatile_cache_ = std::move(on); }

  // Reads touching [offset, offset + length) fail until cleared.
  void add_media_error(std::uint64_t offset, std::uint64_t length);
  void clear_media_errors();

 private:
  ImageStore(int fd, std::uint8_t* memory, std::uint64_t size, std::filesystem::path file)
      : fd_(fd), memory_(memory), size_(size), file_(std::move(file)) {}
  bool touches_media_error(std::uint64_t offset, std::uint64_t length);
  bool cached_writes() const;

  int fd_;                // -1 in memory
  std::uint8_t* memory_;  // null on a file
  std::uint64_t size_;
  const std::filesystem::path file_;
  std::function<bool()> volatile_cache_;
  std::atomic<bool> has_media_errors_{false};
  AnnotatedMutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> media_errors_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim
