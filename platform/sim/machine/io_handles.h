// Handles that carry data: host files, devices and pipe ends. ReadFile,
// WriteFile, SetFilePointer, FlushFileBuffers and DeviceIoControl reach them
// through this one interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/sim/machine/device_object.h"
#include "platform/sim/machine/handles.h"

namespace sim {

class IoHandle : public HandleObject {
 public:
  // `offset`: the OVERLAPPED's position, or none for the handle's own.
  virtual IoResult read(std::optional<std::uint64_t> offset, void* buffer, plat::DWORD length) = 0;
  virtual IoResult write(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length) = 0;
  virtual plat::DWORD seek(std::int64_t distance, plat::DWORD method, std::uint64_t* position) = 0;
  virtual plat::DWORD flush() = 0;
  virtual IoResult ioctl(const IoctlRequest&, const std::shared_ptr<PendingIo>&) {
    return {plat::ERROR_INVALID_FUNCTION, 0};
  }
  virtual int numa_node() { return 0; }
  virtual bool overlapped() const { return false; }
};

// A host file descriptor: a file of the machine's drives, or a pipe end.
class FdHandle final : public IoHandle {
 public:
  // `pipe`: a read of nothing more is the end of the pipe (ERROR_BROKEN_PIPE).
  FdHandle(int fd, bool pipe, bool overlapped) : fd_(fd), pipe_(pipe), overlapped_(overlapped) {}
  ~FdHandle() override;
  int fd() const { return fd_; }
  bool pipe() const { return pipe_; }

  IoResult read(std::optional<std::uint64_t> offset, void* buffer, plat::DWORD length) override;
  IoResult write(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length) override;
  plat::DWORD seek(std::int64_t distance, plat::DWORD method, std::uint64_t* position) override;
  plat::DWORD flush() override;
  bool overlapped() const override { return overlapped_; }

 private:
  // Its name now, renames included.
  std::filesystem::path path() const;
  IoResult write_through(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length);

  const int fd_;
  const bool pipe_;
  const bool overlapped_;
};

// A handle bound to a device of the machine.
class DeviceHandle final : public IoHandle {
 public:
  DeviceHandle(std::shared_ptr<DeviceObject> device, bool overlapped)
      : device_(std::move(device)), overlapped_(overlapped) {}

  IoResult read(std::optional<std::uint64_t> offset, void* buffer, plat::DWORD length) override;
  IoResult write(std::optional<std::uint64_t> offset, const void* buffer, plat::DWORD length) override;
  plat::DWORD seek(std::int64_t distance, plat::DWORD method, std::uint64_t* position) override;
  plat::DWORD flush() override { return device_->flush(); }
  IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>& pending) override {
    return device_->ioctl(request, pending);
  }
  int numa_node() override { return device_->numa_node(); }
  bool overlapped() const override { return overlapped_; }

 private:
  const std::shared_ptr<DeviceObject> device_;
  const bool overlapped_;
  std::atomic<std::uint64_t> position_{0};
};

// Win32 error of a failed host call (errno).
plat::DWORD win32_error_of(int errno_value);

}  // namespace sim
