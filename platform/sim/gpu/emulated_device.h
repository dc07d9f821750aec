// The emulated GPU as its kernels see it: the block a host thread is running, device addresses,
// the polling pause and the injected kernel fault. server/gpu/device_model.h builds on this when
// g++ compiles the GPU module; nothing else should need it.
//
// A kernel launch runs one host thread per block (grid_launch.h). Device addresses are host
// addresses moved up by a fixed window that no host pointer reaches, so a device address used as
// a host pointer faults at once and a host pointer taken for a device address is refused.
//
//   const sim::emu::BlockContext& block = sim::emu::current_block();
//   auto* page = static_cast<IPCPage*>(sim::emu::device_to_host(page_device_address));
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::emu {

// Device address = host address + kDeviceWindow. Host addresses stay below 2^47, so device
// addresses lie in [2^48, 2^48 + 2^47): not canonical on x86-64, hence never dereferenceable.
inline constexpr std::uint64_t kDeviceWindow = std::uint64_t{1} << 48;
inline constexpr std::uint64_t kDeviceWindowEnd = kDeviceWindow + (std::uint64_t{1} << 47);

inline bool is_device_address(std::uint64_t address) {
  return address >= kDeviceWindow && address < kDeviceWindowEnd;
}

// 0 stays 0 both ways, so null device pointers mean the same in kernels as on the GPU.
inline void* device_to_host(std::uint64_t device_address) {
  if (device_address == 0) return nullptr;
  return reinterpret_cast<void*>(device_address - kDeviceWindow);
}
inline std::uint64_t host_to_device(const void* host_address) {
  if (host_address == nullptr) return 0;
  return reinterpret_cast<std::uintptr_t>(host_address) + kDeviceWindow;
}

struct Dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
};

// What one block of a launch knows about itself. Lives on its host thread for the block's life.
struct BlockContext {
  Dim3 grid;
  Dim3 block;
  Dim3 index;                     // blockIdx
  unsigned char* dynamic_shared;  // the launch's dynamic shared memory, one buffer per block
  std::size_t dynamic_shared_size;
};

// The block the calling thread runs. Calling it outside a kernel is a programming error and ends
// the process.
const BlockContext& current_block();

// Marks the calling thread as running `block` (nullptr: no longer in a kernel).
void set_current_block(const BlockContext* block);

// Idle polling: a few spins, then sleeps growing to 1 ms, so an idle kernel costs little CPU and
// still sees a host word change within about a millisecond. `round` counts the idle pauses since
// the kernel last found work.
void backoff_pause(unsigned round);

// A fault the machine raised inside the running kernels (sim::Gpu::inject_kernel_fault); 0 none.
int injected_fault();
void set_injected_fault(int code);

}  // namespace sim::emu
