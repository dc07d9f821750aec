// A service-manager handle (SC_HANDLE) closed at the end of its scope; the server's service
// code and the client's service query share it.
//
//   const ScHandle manager(plat::OpenSCManagerW(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS));
//   if (!manager) ...
#pragma once

#include "platform/win32_service.h"

class ScHandle {
 public:
  explicit ScHandle(plat::SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_) plat::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  plat::SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  plat::SC_HANDLE handle_;
};
