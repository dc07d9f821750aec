// What the module needs beyond the device model: warp synchronisation and
// broadcast from lane 0, a nanosecond clock, and fresh stores to shared words.
//
// On the emulated GPU one host thread runs a whole warp, so the first two are
// no-ops there.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"

#if !defined(__CUDACC__)
#include <chrono>
#endif

// Lanes of a warp meet here; memory written before is visible to all of them after.
DRAVO_DEVICE inline void warp_sync() {
#if defined(__CUDA_ARCH__)
  __syncwarp();
#endif
}

// Lane 0's value of `v` in every lane.
template <class T>
DRAVO_DEVICE inline T warp_broadcast(T v) {
#if defined(__CUDA_ARCH__)
  return __shfl_sync(0xFFFFFFFFu, v, 0);
#else
  return v;
#endif
}

// The OR of `v` over the lanes of the warp, in every lane.
DRAVO_DEVICE inline unsigned warp_or(unsigned v) {
#if defined(__CUDA_ARCH__)
  return __reduce_or_sync(0xFFFFFFFFu, v);
#else
  return v;
#endif
}

// Monotonic nanoseconds.
DRAVO_DEVICE inline std::uint64_t device_now_ns() {
#if defined(__CUDA_ARCH__)
  std::uint64_t t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
#elif defined(__CUDACC__)
  return 0;
#else
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
#endif
}

// A store the host or another block sees, never kept in a register. On the emulated GPU a
// releasing atomic store (a plain store on x86): a reader that loads it with dv_load_volatile
// sees everything stored before it.
template <class T>
DRAVO_DEVICE inline void store_volatile(T* p, T v) {
#if defined(__CUDACC__)
  *static_cast<volatile T*>(p) = v;
#else
  std::atomic_ref<T>(*p).store(v, std::memory_order_release);
#endif
}

// A word of a record that warps of other blocks (or the host) read and write
// while its owner works on it: every read a fresh load, every write a store
// they see, in the layout of the plain word.
template <class T>
struct DvShared {
  T word;
  DRAVO_DEVICE operator T() const { return dv_load_volatile(&word); }
  DRAVO_DEVICE DvShared& operator=(T v) {
    store_volatile(&word, v);
    return *this;
  }
};
