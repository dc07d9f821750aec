/*
 * Carries out reads, writes, seeks and flushes for two kinds of handle, one over a host file
 * descriptor and one over a device object. A request with an offset leaves the handle's own
 * position alone; one without uses and advances it. While a power cut is armed, file writes and
 * flushes are handed to PowerCut together with the file's current path, and the real call runs as
 * a callback. Host failures come back as Win32 codes through win32_error_of().
 */
#include "platform/sim/machine/io_handles.h"

#include <cerrno>

#include <string>

#include <sys/uio.h>
#include <unistd.h>

#include "platform/sim/machine/power_cut.h"
#include "platform/win32_files.h"

namespace sim {

plat::DWORD win32_error_of(int errno_value) {
  switch (errno_value) {
    case ENOENT: return plat::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return plat::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return plat::ERROR_ACCESS_DENIED;
    case EEXIST: return plat::ERROR_FILE_EXISTS;
    case EBADF: return plat::ERROR_INVALID_HANDLE;
    case ENOMEM: return plat::ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return plat::ERROR_INVALID_PARAMETER;
    case EPIPE: return plat::ERROR_BROKEN_PIPE;
    case ELOOP: return plat::ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG: return plat::ERROR_FILE_TOO_LARGE;
    // An errno without a case of its own still has to come out as a failure, hence the general
    // code.
    default: return plat::ERROR_GEN_FAILURE;
  }
}

FdHandle::~FdHandle() { ::close(fd_); }

IoResult FdHandle::read(std::optional<std::uint64_t> offset, void* buffer, plat::DWORD length) {
  ssize_t n;
  do {
    // A pipe has no positions, so an offset given for one is ignored. pread leaves the
    // descriptor's position where it was.
    n = offset && !pipe_ ? ::pread(fd_, buffer, length, static_cast<off_t>(*offset))
                         : ::read(fd_, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {win32_error_of(errno), 0};
  // Zero bytes from a pipe mean that its write end is closed. A read of length 0 also returns zero
  // and must not be taken for that.
  if (n == 0 && pipe_ && length > 0) return {plat::ERROR_BROKEN_PIPE, 0};
  return {plat::ERROR_SUCCESS, static_cast<plat::DWORD>(n)};
}

std::filesystem::path FdHandle::path() const {
  std::error_code ec;
  // The kernel keeps this link up to date, so it is read at each use. With the error code overload
  // a failure gives an empty path instead of an exception.
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
}

IoResult FdHandle::write(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length) {
  if (pipe_ || !PowerCut::get().armed()) return write_through(offset, buffer, length);
  // PowerCut needs an absolute position, so a write without an offset asks for the current one. If
  // that cannot be told, the write goes straight to the descriptor.
  const off_t at = offset ? static_cast<off_t>(*offset) : ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return write_through(offset, buffer, length);
  IoResult result;
  const iovec v{const_cast<void*>(buffer), length};
  // The callback returns the error alone; the byte count reaches the caller through the captured
  // result.
  PowerCut::get().write(path(), fd_, static_cast<std::uint64_t>(at), &v, 1, [&] {
    result = write_through(offset, buffer, length);
    return result.error;
  });
  return result;
}

IoResult FdHandle::write_through(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length) {
  plat::DWORD done = 0;
  // The host may take less than asked. If 60 of 100 bytes went out, the next round writes 40 from
  // buffer + 60, at offset + 60 when there is an offset. A failure reports the bytes already
  // written.
  while (done < length) {
    const char* from = static_cast<const char*>(buffer) + done;
    const ssize_t n = offset && !pipe_ ? ::pwrite(fd_, from, length - done, static_cast<off_t>(*offset + done))
                                       : ::write(fd_, from, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {win32_error_of(errno), done};
    done += static_cast<plat::DWORD>(n);
  }
  return {plat::ERROR_SUCCESS, done};
}

plat::DWORD FdHandle::seek(std::int64_t distance, plat::DWORD method, std::uint64_t* position) {
  if (pipe_) return plat::ERROR_INVALID_FUNCTION;
  // Any method other than FILE_BEGIN and FILE_CURRENT counts from the end.
  const int whence = method == plat::FILE_BEGIN ? SEEK_SET : method == plat::FILE_CURRENT ? SEEK_CUR : SEEK_END;
  const off_t base = whence == SEEK_SET ? 0 : ::lseek(fd_, 0, whence);
  if (base < 0) return win32_error_of(errno);
  if (base + distance < 0) return plat::ERROR_NEGATIVE_SEEK;
  const off_t at = ::lseek(fd_, base + distance, SEEK_SET);
  if (at < 0) return win32_error_of(errno);
  *position = static_cast<std::uint64_t>(at);
  return plat::ERROR_SUCCESS;
}

plat::DWORD FdHandle::flush() {
  // There is nothing to sync for a pipe, so a flush succeeds at once.
  if (pipe_) return plat::ERROR_SUCCESS;
  const auto sync = [this] { return ::fsync(fd_) == 0 ? plat::ERROR_SUCCESS : win32_error_of(errno); };
  return PowerCut::get().armed() ? PowerCut::get().flush(path(), sync) : sync();
}

IoResult DeviceHandle::read(std::optional<std::uint64_t> offset, void* buffer, plat::DWORD length) {
  const std::uint64_t at = offset ? *offset : position_.load();
  IoResult r = device_->read(at, buffer, length);
  // The position moves by the bytes really transferred, and stays put after an error so that the
  // caller can repeat the request.
  if (!offset && r.error == plat::ERROR_SUCCESS) position_.store(at + r.bytes);
  return r;
}

IoResult DeviceHandle::write(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length) {
  const std::uint64_t at = offset ? *offset : position_.load();
  IoResult r = device_->write(at, buffer, length);
  if (!offset && r.error == plat::ERROR_SUCCESS) position_.store(at + r.bytes);
  return r;
}

plat::DWORD DeviceHandle::seek(std::int64_t distance, plat::DWORD method, std::uint64_t* position) {
  const std::int64_t base = method == plat::FILE_BEGIN     ? 0
                            : method == plat::FILE_CURRENT ? static_cast<std::int64_t>(position_.load())
                                                           : static_cast<std::int64_t>(device_->length());
  // Positions past the device's end are accepted here; a target before the start is refused and
  // leaves the position unchanged.
  if (base + distance < 0) return plat::ERROR_NEGATIVE_SEEK;
  position_.store(static_cast<std::uint64_t>(base + distance));
  *position = position_.load();
  return plat::ERROR_SUCCESS;
}

}  // namespace sim
