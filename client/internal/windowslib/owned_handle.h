// A file or device handle closed when it goes out of scope.
#pragma once

#include "platform/win32_files.h"

namespace dravoctl::windowslib {

class OwnedHandle {
 public:
  explicit OwnedHandle(plat::HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) plat::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != plat::INVALID_HANDLE_VALUE; }
  plat::HANDLE get() const { return handle_; }

 private:
  plat::HANDLE handle_;
};

}  // namespace dravoctl::windowslib
