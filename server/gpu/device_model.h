// The device model the GPU module is written against.
//
// Under nvcc these are CUDA's own qualifiers and intrinsics. Under g++ they map onto the emulated
// GPU of the simulated machine, which runs a kernel as one host thread per block: that thread
// steps the block's threads, warps and lanes through the loops below, one after the other.
//
// Rules that make one source mean the same on both:
// - Per-thread work goes in DV_FOR_EACH_THREAD, per-lane work in DV_FOR_EACH_LANE. Code outside
//   them runs once per block here but once per thread on the GPU (inside a warp loop: once per
//   warp here, once per lane there), so it may only read, and write values every thread agrees on.
// - Pointers and addresses the host hands over are device addresses: reach memory through
//   dv_ptr. Device globals are used by name.
// - Doorbells are rung with dv_mmio_write32, waits for host words use dv_load_volatile and
//   DvBackoff.
//
//   DRAVO_GLOBAL void gpu_prepare_run() {
//     DV_FOR_EACH_THREAD(t) { work_table[dv_block_idx() * dv_block_dim() + t] = 0; }
//   }
//   DV_KERNEL(gpu_if, gpu_prepare_run);
#pragma once

#include <cstdint>
#include <type_traits>

#include "server/gpu/abi/device_qualifiers.h"

inline constexpr unsigned kDvWarpSize = 32;

// Which agents an atomic operation is atomic for: the GPU alone, or also the host and devices
// that share the memory (host-mapped words of the control page).
enum class DvScope { Device, System };

#if defined(__CUDACC__)

// nvcc registers the module, its kernels and its globals itself.
#define DV_MODULE(module, fat_binary)
#define DV_KERNEL(module, kernel)
#define DV_GLOBAL(module, global)

DRAVO_DEVICE inline unsigned dv_block_idx() { return blockIdx.x; }
DRAVO_DEVICE inline unsigned dv_grid_dim() { return gridDim.x; }
DRAVO_DEVICE inline unsigned dv_block_dim() { return blockDim.x; }

#define DV_FOR_EACH_THREAD(t) \
  for (unsigned t = threadIdx.x, dv_once_##t = 1u; dv_once_##t; dv_once_##t = 0u)
#define DV_FOR_EACH_WARP(w) \
  for (unsigned w = threadIdx.x / kDvWarpSize, dv_once_##w = 1u; dv_once_##w; dv_once_##w = 0u)
#define DV_FOR_EACH_LANE(l) \
  for (unsigned l = threadIdx.x % kDvWarpSize, dv_once_##l = 1u; dv_once_##l; dv_once_##l = 0u)

template <class T>
DRAVO_DEVICE T* dv_dynamic_shared() {
  extern __shared__ __align__(16) unsigned char dv_shared_bytes[];
  return reinterpret_cast<T*>(dv_shared_bytes);
}

DRAVO_DEVICE inline void dv_fence_block() { __threadfence_block(); }
DRAVO_DEVICE inline void dv_fence_device() { __threadfence(); }
DRAVO_DEVICE inline void dv_fence_system() { __threadfence_system(); }

template <class T>
DRAVO_DEVICE T* dv_ptr(std::uint64_t device_address) {
  return reinterpret_cast<T*>(device_address);
}
template <class T>
DRAVO_DEVICE T* dv_ptr(T* device_pointer) {
  return device_pointer;
}

DRAVO_DEVICE inline void dv_mmio_write32(std::uint64_t device_address, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(device_address) = value;
}

DRAVO_DEVICE inline void dv_pause(unsigned round) { __nanosleep(round < 10 ? 8u << round : 8192u); }

DRAVO_DEVICE inline int dv_injected_fault() { return 0; }

// CUDA's atomics take int, unsigned or unsigned long long; 64-bit words go as the latter.
template <class T>
using DvAtomicWord = std::conditional_t<sizeof(T) == 8, unsigned long long,
                                        std::conditional_t<std::is_signed_v<T>, int, unsigned>>;

#define DV_CUDA_ATOMIC(op, p, ...)                                                       \
  (S == DvScope::System                                                                  \
       ? static_cast<T>(op##_system(reinterpret_cast<DvAtomicWord<T>*>(p), __VA_ARGS__)) \
       : static_cast<T>(op(reinterpret_cast<DvAtomicWord<T>*>(p), __VA_ARGS__)))

template <DvScope S = DvScope::Device, class T>
DRAVO_DEVICE T dv_atomic_add(T* p, T v) {
  return DV_CUDA_ATOMIC(atomicAdd, p, static_cast<DvAtomicWord<T>>(v));
}
template <DvScope S = DvScope::Device, class T>
DRAVO_DEVICE T dv_atomic_cas(T* p, T compare, T value) {
  return DV_CUDA_ATOMIC(atomicCAS, p, static_cast<DvAtomicWord<T>>(compare),
                        static_cast<DvAtomicWord<T>>(value));
}
template <DvScope S = DvScope::Device, class T>
DRAVO_DEVICE T dv_atomic_exch(T* p, T value) {
  return DV_CUDA_ATOMIC(atomicExch, p, static_cast<DvAtomicWord<T>>(value));
}
template <DvScope S = DvScope::Device, class T>
DRAVO_DEVICE T dv_atomic_or(T* p, T bits) {
  return DV_CUDA_ATOMIC(atomicOr, p, static_cast<DvAtomicWord<T>>(bits));
}
template <DvScope S = DvScope::Device, class T>
DRAVO_DEVICE T dv_atomic_and(T* p, T bits) {
  return DV_CUDA_ATOMIC(atomicAnd, p, static_cast<DvAtomicWord<T>>(bits));
}

#undef DV_CUDA_ATOMIC

#else  // the emulated GPU

#include <atomic>

#include "platform/emulated_gpu.h"

// Static registrations, as nvcc's generated code makes them at program start.
#define DV_MODULE(module, fat_binary)                    \
  [[maybe_unused]] static const int dv_module_##module = \
      ::plat::emu::register_module(#module, fat_binary)
#define DV_KERNEL(module, kernel)                                                              \
  [[maybe_unused]] static const bool dv_kernel_##kernel =                                      \
      (::plat::emu::register_kernel(dv_module_##module, reinterpret_cast<const void*>(&kernel), \
                                   #kernel, &::plat::emu::bind_kernel<&kernel>),                \
       true)
#define DV_GLOBAL(module, global)                         \
  [[maybe_unused]] static const bool dv_global_##global = \
      (::plat::emu::register_global(dv_module_##module, &global, #global, sizeof(global)), true)

inline unsigned dv_block_idx() { return ::plat::emu::current_block().index.x; }
inline unsigned dv_grid_dim() { return ::plat::emu::current_block().grid.x; }
inline unsigned dv_block_dim() { return ::plat::emu::current_block().block.x; }
inline unsigned dv_warps_in_block() { return (dv_block_dim() + kDvWarpSize - 1) / kDvWarpSize; }

#define DV_FOR_EACH_THREAD(t) for (unsigned t = 0, dv_end_##t = dv_block_dim(); t < dv_end_##t; ++t)
#define DV_FOR_EACH_WARP(w) \
  for (unsigned w = 0, dv_end_##w = dv_warps_in_block(); w < dv_end_##w; ++w)
#define DV_FOR_EACH_LANE(l) for (unsigned l = 0; l < kDvWarpSize; ++l)

template <class T>
T* dv_dynamic_shared() {
  return reinterpret_cast<T*>(::plat::emu::current_block().dynamic_shared);
}

inline void dv_fence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void dv_fence_device() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void dv_fence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

template <class T>
T* dv_ptr(std::uint64_t device_address) {
  return static_cast<T*>(::plat::emu::device_to_host(device_address));
}
template <class T>
T* dv_ptr(T* device_pointer) {
  return dv_ptr<T>(reinterpret_cast<std::uintptr_t>(device_pointer));
}

// Reaches the simulated device behind the register, as a bus write would.
inline void dv_mmio_write32(std::uint64_t device_address, std::uint32_t value) {
  ::plat::emu::mmio_write32(dv_ptr<volatile std::uint32_t>(device_address), value);
}

inline void dv_pause(unsigned round) { ::plat::emu::backoff_pause(round); }

inline int dv_injected_fault() { return ::plat::emu::injected_fault(); }

// One host thread runs a whole block, so device scope and system scope are the same here.
// Read-modify-writes order like the GPU's with its fences: x86 makes every one a full
// barrier anyway, and saying so lets the thread sanitizer see what a lock's exchange orders.
inline constexpr std::memory_order kDvRmwOrder = std::memory_order_acq_rel;

template <DvScope S = DvScope::Device, class T>
T dv_atomic_add(T* p, T v) {
  return std::atomic_ref<T>(*p).fetch_add(v, kDvRmwOrder);
}
template <DvScope S = DvScope::Device, class T>
T dv_atomic_cas(T* p, T compare, T value) {
  std::atomic_ref<T>(*p).compare_exchange_strong(compare, value, kDvRmwOrder,
                                                 std::memory_order_acquire);
  return compare;  // the old value, whether or not it was swapped
}
template <DvScope S = DvScope::Device, class T>
T dv_atomic_exch(T* p, T value) {
  return std::atomic_ref<T>(*p).exchange(value, kDvRmwOrder);
}
template <DvScope S = DvScope::Device, class T>
T dv_atomic_or(T* p, T bits) {
  return std::atomic_ref<T>(*p).fetch_or(bits, kDvRmwOrder);
}
template <DvScope S = DvScope::Device, class T>
T dv_atomic_and(T* p, T bits) {
  return std::atomic_ref<T>(*p).fetch_and(bits, kDvRmwOrder);
}

#endif

// A fresh read of a word that the host or another block may change, never a value kept from an
// earlier read. On the emulated GPU the word is shared with other host threads: an acquiring
// atomic load (a plain load on x86), so what its writer stored before it is seen too.
template <class T>
DRAVO_DEVICE T dv_load_volatile(const T* p) {
  static_assert(std::is_scalar_v<T>, "volatile loads are for single words");
#if defined(__CUDACC__)
  return *static_cast<const volatile T*>(p);
#else
  return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_acquire);
#endif
}

// Polling back-off: pause() between fruitless polls waits longer each time, up to a bound;
// reset() once work is found.
class DvBackoff {
 public:
  DRAVO_DEVICE void pause() {
    dv_pause(rounds_);
    if (rounds_ < kMaxRounds) ++rounds_;
  }
  DRAVO_DEVICE void reset() { rounds_ = 0; }

 private:
  static constexpr unsigned kMaxRounds = 16;
  unsigned rounds_ = 0;
};
