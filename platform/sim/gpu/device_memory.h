// The emulated GPU's address space: device memory, host ranges registered with the GPU, and the
// modules' device globals, each at its host address moved up by the device window
// (emulated_device.h).
//
// Device memory is anonymous host memory whose pages are committed on first touch. The runtime
// calls check every device range they are given against this table, so a host pointer passed as
// a device pointer, or a range past the end of an allocation, is refused rather than copied.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "platform/annotated_mutex.h"
#include "platform/cuda_runtime.h"

namespace sim {

class DeviceMemory {
 public:
  DeviceMemory() = default;
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;
  ~DeviceMemory();

  // The device address of `size` fresh bytes, 0 when the host has no memory for them.
  std::uint64_t allocate(std::size_t size);
  // False when `device_address` is not the start of an allocation.
  bool release(std::uint64_t device_address);
  // Whether the address lies in an allocation (not in registered host memory).
  bool in_allocation(std::uint64_t device_address) const;

  plat::cudaError_t register_host(void* host, std::size_t size, unsigned flags);
  plat::cudaError_t unregister_host(void* host);
  // The device address of a host address inside a range registered as mapped; 0 when none.
  std::uint64_t mapped_device_address(const void* host) const;

  // Whether [device_address, device_address + size) lies inside one allocation, registered range
  // or device global.
  bool holds(std::uint64_t device_address, std::size_t size) const;

  // Frees every allocation and forgets every registration.
  void clear();

 private:
  struct Range {
    std::size_t size;
    unsigned flags;  // cudaHostRegister flags; 0 for allocations
  };
  static std::size_t size_of(const Range& r) { return r.size; }

  mutable AnnotatedMutex mutex_;
  std::map<std::uintptr_t, Range> allocations_ DRAVO_GUARDED_BY(mutex_);  // by host address
  std::map<std::uintptr_t, Range> registrations_ DRAVO_GUARDED_BY(mutex_);  // by host address
};

}  // namespace sim
