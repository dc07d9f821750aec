/*
 * Stores a disk's blocks either in an image file or in an anonymous memory mapping, chosen by the
 * factory that builds the store. Each operation branches on `memory_`: memory is copied directly,
 * while a file goes through positioned vector calls that are repeated until everything is
 * transferred. Reads first consult the media-error ranges. File flushes, and file writes made
 * while a volatile cache is being simulated, pass through PowerCut. Offsets are not checked
 * against the size here, so callers must stay inside the store.
 */
#include "platform/sim/machine/block_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/machine/power_cut.h"

namespace sim {

std::shared_ptr<ImageStore> ImageStore::open(const std::filesystem::path& file,
                                             std::uint64_t size) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // An image holds what its drive holds, which the platform keeps from all but
  // administrators: 0600, also for one an earlier version made readable to all.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  // The store reports the size asked for, even when the file is already longer.
  struct stat st {};
  // Growing only: a smaller machine file never cuts another process's data.
  if (::fstat(fd, &st) != 0 ||
      (static_cast<std::uint64_t>(st.st_size) < size && ::ftruncate(fd, size) != 0)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<ImageStore>(new ImageStore(fd, nullptr, size, file));
}

std::shared_ptr<ImageStore> ImageStore::in_memory(std::uint64_t size) {
  // Anonymous pages read as zeros and take memory only once touched; MAP_NORESERVE lets a large
  // disk be mapped without reserving swap for all of it.
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return std::shared_ptr<ImageStore>(new ImageStore(-1, static_cast<std::uint8_t*>(memory), size, {}));
}

ImageStore::~ImageStore() {
  // Exactly one of the two is held: the descriptor is -1 whenever `memory_` is set.
  if (memory_) ::munmap(memory_, size_);
  else ::close(fd_);
}

bool ImageStore::touches_media_error(std::uint64_t offset, std::uint64_t length) {
  // Spares reads the lock while no range is set. The flag only says whether to look; the list
  // itself is read under the mutex.
  if (!has_media_errors_.load(std::memory_order_relaxed)) return false;
  AnnotatedLock lock(mutex_);
  // Half-open ranges: with an error at 4096 of length 512, a read of 512 bytes at 3584 ends at
  // 4096 and passes, while one of 1024 bytes ends at 4608 and fails.
  return std::any_of(media_errors_.begin(), media_errors_.end(), [&](const auto& r) {
    return offset < r.first + r.second && r.first < offset + length;
  });
}

namespace {

std::uint64_t total_length(const iovec* iov, int count) {
  std::uint64_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  return n;
}

// Transfers the whole vector, resuming after short transfers.
template <class Op>
plat::DWORD transfer_all(Op op, std::uint64_t offset, const iovec* iov, int count) {
  // A copy, because a short transfer moves the start of a segment and the caller's array is const.
  std::vector<iovec> rest(iov, iov + count);
  std::size_t first = 0;
  while (first < rest.size()) {
    // The kernel refuses more than IOV_MAX segments in one call, so longer vectors go in several
    // rounds.
    const ssize_t n = op(&rest[first], static_cast<int>(std::min<std::size_t>(rest.size() - first, IOV_MAX)),
                         static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too: a read past the end of the file makes no progress and would
    // loop forever.
    if (n <= 0) return plat::ERROR_IO_DEVICE;
    offset += static_cast<std::uint64_t>(n);
    // Drops the finished segments and trims the one cut short. With segments of 512 and 1024 bytes
    // and 1000 transferred, the first is done, 488 are left over, and the second resumes at byte
    // 488 with 536 to go.
    std::size_t left = static_cast<std::size_t>(n);
    while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    if (left) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return plat::ERROR_SUCCESS;
}

// Copies between the segments and memory from `at` on, in the direction asked.
plat::DWORD copy_segments(std::uint8_t* at, const iovec* iov, int count, bool to_memory) {
  for (int i = 0; i < count; ++i) {
    if (to_memory) std::memcpy(at, iov[i].iov_base, iov[i].iov_len);
    else std::memcpy(iov[i].iov_base, at, iov[i].iov_len);
    at += iov[i].iov_len;
  }
  return plat::ERROR_SUCCESS;
}

}  // namespace

plat::DWORD ImageStore::readv(std::uint64_t offset, const iovec* iov, int count) {
  // The whole request fails before any byte is moved, so the buffers stay as they were.
  if (touches_media_error(offset, total_length(iov, count))) return plat::ERROR_CRC;
  if (memory_) return copy_segments(memory_ + offset, iov, count, false);
  return transfer_all([this](const iovec* v, int n, off_t at) { return ::preadv(fd_, v, n, at); },
                      offset, iov, count);
}

bool ImageStore::cached_writes() const {
  // The callback may be unset, so it is tested before it is called, and it is asked anew for each
  // write because the cache can be switched while the store is in use.
  return !memory_ && volatile_cache_ && PowerCut::get().armed() && volatile_cache_();
}

plat::DWORD ImageStore::writev(std::uint64_t offset, const iovec* iov, int count) {
  if (memory_) return copy_segments(memory_ + offset, iov, count, true);
  // Handed to PowerCut as a callable together with the range and the data, or run directly when no
  // cache is simulated.
  const auto write = [&] {
    return transfer_all([this](const iovec* v, int n, off_t at) { return ::pwritev(fd_, v, n, at); },
                        offset, iov, count);
  };
  return cached_writes() ? PowerCut::get().write(file_, fd_, offset, iov, count, write) : write();
}

plat::DWORD ImageStore::trim(std::uint64_t offset, std::uint64_t length) {
  // fallocate rejects a length of zero, so an empty trim is answered here.
  if (length == 0) return plat::ERROR_SUCCESS;
  if (memory_) {
    // Whole pages go back to the system and read as zeros; the partial ones at the ends are zeroed.
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down to pages. With 4096-byte pages, offset 1000 and length
    // 10000 give 4096 and 8192: bytes 1000 to 4095 and 8192 to 10999 are zeroed by hand, the page
    // between is dropped.
    const std::uint64_t first = (offset + page - 1) / page * page, end = (offset + length) / page * page;
    // No whole page inside: offset 1000 with length 3000 gives 4096 and 0.
    if (first >= end) {
      std::memset(memory_ + offset, 0, length);
      return plat::ERROR_SUCCESS;
    }
    std::memset(memory_ + offset, 0, first - offset);
    std::memset(memory_ + end, 0, offset + length - end);
    return ::madvise(memory_ + first, end - first, MADV_DONTNEED) == 0 ? plat::ERROR_SUCCESS : plat::ERROR_IO_DEVICE;
  }
  // The punched hole reads as zeros and frees its space; KEEP_SIZE leaves the file length alone.
  return ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length)) == 0
             ? plat::ERROR_SUCCESS
             : plat::ERROR_IO_DEVICE;
}

plat::DWORD ImageStore::flush() {
  if (memory_) return plat::ERROR_SUCCESS;
  return PowerCut::get().flush(file_, [this] {
    return ::fdatasync(fd_) == 0 ? plat::ERROR_SUCCESS : plat::ERROR_IO_DEVICE;
  });
}

void ImageStore::add_media_error(std::uint64_t offset, std::uint64_t length) {
  AnnotatedLock lock(mutex_);
  media_errors_.emplace_back(offset, length);
  // Set while the lock is held, so a reader that sees the flag and then takes the lock finds the
  // range in the list.
  has_media_errors_.store(true, std::memory_order_relaxed);
}

void ImageStore::clear_media_errors() {
  AnnotatedLock lock(mutex_);
  media_errors_.clear();
  has_media_errors_.store(false, std::memory_order_relaxed);
}

}  // namespace sim
