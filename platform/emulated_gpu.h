// The emulated GPU's device hooks: what a GPU module compiled by g++ calls of the machine it runs
// on, in place of nvcc's generated registration code and the hardware's block registers. The GPU
// module reaches them only through server/gpu/device_model.h:
//
//   static const int module = plat::emu::register_module("gpu_if", gpu_module_image());
//   plat::emu::register_kernel(module, reinterpret_cast<const void*>(&gpu_attach_ipc),
//                              "gpu_attach_ipc", &plat::emu::bind_kernel<&gpu_attach_ipc>);
//   unsigned block = plat::emu::current_block().index.x;
//
// Symbol copies, symbol addresses and launches resolve through what is registered here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace plat::emu {

// Device addresses are host addresses moved by a fixed window, so that a host/device mix-up
// faults at once instead of reading the right bytes by chance.
inline constexpr std::uint64_t kDeviceWindow = std::uint64_t{1} << 48;
inline constexpr std::uint64_t kDeviceWindowEnd = kDeviceWindow + (std::uint64_t{1} << 47);

inline void* device_to_host(std::uint64_t device_address) {
  if (device_address == 0) return nullptr;
  return reinterpret_cast<void*>(device_address - kDeviceWindow);
}

struct Dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
};

// The block a host thread runs: its grid, shape, index and dynamic shared memory.
struct BlockContext {
  Dim3 grid;
  Dim3 block;
  Dim3 index;                     // blockIdx
  unsigned char* dynamic_shared;  // the launch's dynamic shared memory, one buffer per block
  std::size_t dynamic_shared_size;
};

// The block the calling thread runs; only valid inside a launched kernel.
const BlockContext& current_block();

// Idle polling backs off by round so that idle kernels cost little CPU.
void backoff_pause(unsigned round);

// A kernel fault a test injected, 0 when none.
int injected_fault();

// Stores `value` at `host_address` and, when the address lies in an MMIO region, notifies the
// region's device (a doorbell), as a bus write would.
void mmio_write32(volatile void* host_address, std::uint32_t value);

// Copies a launch's argument values (one pointer to each in `args`, as the launch call takes
// them) and returns the kernel call bound to them; empty when `args` is missing.
using KernelBinder = std::function<void()> (*)(void** args);

// Returns the module's number, for the two calls below.
int register_module(const char* name, std::span<const std::byte> fat_binary);
void register_kernel(int module, const void* host_entry, const char* device_name,
                     KernelBinder bind);
// A global's storage is the module's own static object: device address = its host address moved
// by the device window. Pages of a large pool are committed only when first touched.
void register_global(int module, const void* host_symbol, const char* device_name,
                     std::size_t size);

namespace detail {

template <class... A, std::size_t... I>
std::function<void()> bind_arguments(void (*kernel)(A...), void** args, std::index_sequence<I...>) {
  if constexpr (sizeof...(A) == 0) {
    (void)args;
    return [kernel] { kernel(); };
  } else {
    if (args == nullptr) return {};
    return [kernel,
            values = std::tuple<std::decay_t<A>...>(*static_cast<std::decay_t<A>*>(args[I])...)] {
      std::apply(kernel, values);
    };
  }
}

template <class... A>
constexpr std::size_t arity(void (*)(A...)) {
  return sizeof...(A);
}

}  // namespace detail

template <auto Kernel>
std::function<void()> bind_kernel(void** args) {
  return detail::bind_arguments(Kernel, args, std::make_index_sequence<detail::arity(Kernel)>{});
}

}  // namespace plat::emu
