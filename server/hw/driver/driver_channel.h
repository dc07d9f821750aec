// The storage driver's command channel.
//
// One handle to the driver's storage-port interface is opened per server and
// shared by everything that talks to the driver; every private command travels
// in one DriverRequest frame through send_driver_request:
//
//   auto driver = OpenDriverInterface();
//   DWORD error = 0;
//   send_driver_request(driver->get(), IOCTL_DG_RESET, &dg_id, 4, nullptr, 0, &error);
//
// The channel keeps no state and takes no lock: any number of threads send on
// the one handle at once, each waiting on its own event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32_types.h"

// A device handle, shared; the last copy closes it.
class DravoHandle {
 public:
  virtual ~DravoHandle() = default;
  virtual plat::HANDLE get() const = 0;
};

class DravoWinHandle final : public DravoHandle {
 public:
  explicit DravoWinHandle(plat::HANDLE handle) : handle_(handle) {}
  ~DravoWinHandle() override;
  DravoWinHandle(const DravoWinHandle&) = delete;
  DravoWinHandle& operator=(const DravoWinHandle&) = delete;

  plat::HANDLE get() const override { return handle_; }

 private:
  const plat::HANDLE handle_;
};

using DravoHandlePtr = std::shared_ptr<DravoHandle>;

// The driver's storage-port interface, opened for overlapped I/O; empty on failure.
DravoHandlePtr OpenDriverInterface();

// Any device path, opened for synchronous reading and writing; empty on failure.
DravoHandlePtr open_device_handle(const std::string& path);

// Frames one driver command and waits for its completion. Nonzero when the
// driver completed it successfully; *error receives the Win32 error code
// (ERROR_SUCCESS on success).
plat::BOOL send_driver_request(plat::HANDLE handle, std::uint32_t command, const void* payload,
                               std::uint32_t payload_length, void* reply,
                               std::uint32_t reply_length, plat::DWORD* error);
