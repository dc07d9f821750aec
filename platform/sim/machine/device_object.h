// What a handle opened on a device talks to.
//
// CreateFile on a device path binds the new handle to a DeviceObject; ReadFile,
// WriteFile, DeviceIoControl and GetNumaNodeNumberFromHandle on the handle go
// to it. Each kind of device of the machine (disk, volume, NVMe controller,
// the storage driver's interface) is one implementation; a new kind of device
// is a new implementation, nothing else changes.
//
// A request answers at once ({error, bytes}), or answers ERROR_IO_PENDING and
// completes later through the PendingIo it was given, from any thread. For a
// handle opened without FILE_FLAG_OVERLAPPED the caller then waits.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/win32_types.h"

namespace sim {

struct IoResult {
  plat::DWORD error = plat::ERROR_SUCCESS;
  plat::DWORD bytes = 0;
};

// The completion of a request that answered ERROR_IO_PENDING.
class PendingIo {
 public:
  virtual ~PendingIo() = default;
  virtual void complete(IoResult result) = 0;
};

struct IoctlRequest {
  plat::DWORD code = 0;
  const void* in = nullptr;
  plat::DWORD in_size = 0;
  void* out = nullptr;
  plat::DWORD out_size = 0;
};

class DeviceObject {
 public:
  virtual ~DeviceObject() = default;

  // Asked when a handle is opened: ERROR_SUCCESS or the error CreateFile fails with.
  virtual plat::DWORD open(plat::DWORD access) { (void)access; return plat::ERROR_SUCCESS; }
  virtual IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>& pending) = 0;
  virtual IoResult read(std::uint64_t offset, void* buffer, plat::DWORD length) {
    (void)offset, (void)buffer, (void)length;
    return {plat::ERROR_INVALID_FUNCTION, 0};
  }
  virtual IoResult write(std::uint64_t offset, const void* buffer, plat::DWORD length) {
    (void)offset, (void)buffer, (void)length;
    return {plat::ERROR_INVALID_FUNCTION, 0};
  }
  virtual plat::DWORD flush() { return plat::ERROR_SUCCESS; }
  // The device's length in bytes, for SetFilePointer from the end; 0 when none.
  virtual std::uint64_t length() { return 0; }
  virtual int numa_node() { return 0; }
};

}  // namespace sim
