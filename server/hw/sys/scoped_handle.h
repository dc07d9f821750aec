// An open Win32 handle that closes itself, and the ways the hardware code
// opens device paths.
#pragma once

#include <string>

#include "platform/win32_files.h"

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(plat::HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { close(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != plat::INVALID_HANDLE_VALUE; }
  plat::HANDLE get() const { return handle_; }

 private:
  plat::HANDLE release() {
    const plat::HANDLE handle = handle_;
    handle_ = plat::INVALID_HANDLE_VALUE;
    return handle;
  }
  void close() {
    if (valid()) plat::CloseHandle(handle_);
    handle_ = plat::INVALID_HANDLE_VALUE;
  }

  plat::HANDLE handle_ = plat::INVALID_HANDLE_VALUE;
};

// A UTF-8 device path opened through its wide form (CreateFileW) for reading
// and writing, shared, existing, normal attributes. Invalid on failure, with
// the thread's last error set.
ScopedHandle open_device_wide(const std::string& path);

// open_device_wide into `handle`: 0, or the negated Win32 error after
// logging "Failed to CreateFile {}: {}".
int open_device_logged(const std::string& path, ScopedHandle& handle);

// A device path opened with CreateFileA, shared for reading and writing, existing.
ScopedHandle open_device(const std::string& path, plat::DWORD access, plat::DWORD flags);
