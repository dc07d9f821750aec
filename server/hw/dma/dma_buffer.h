// DmaBuffer: one buffer that the host, the GPU and the devices can all address.
//
// A buffer is valid when its physical address is nonzero; every check of a
// mapping's success tests that field. An empty buffer has all three zero.
#pragma once

#include <cstdint>

struct DmaBuffer {
  void* host = nullptr;      // the server process's address
  std::uint64_t device = 0;  // the GPU's address
  std::uint64_t phys = 0;    // the physical address the driver and the devices use

  bool valid() const { return phys != 0; }
};
