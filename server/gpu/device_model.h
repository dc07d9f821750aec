// The device model the GPU module is written against.
//
// Under nvcc these are CUDA's own qualifiers and intrinsics. Under g++ they map
// onto the emulated GPU: a kernel is an ordinary function that the GPU stand-in
// runs one host thread per block, and the fences are C++ fences.
#pragma once

#if defined(__CUDACC__)

#define DRAVO_DEVICE __device__
#define DRAVO_GLOBAL __global__
#define DRAVO_HOST_DEVICE __host__ __device__

DRAVO_DEVICE inline void dv_fence_system() { __threadfence_system(); }

#else

#include <atomic>

#define DRAVO_DEVICE
#define DRAVO_GLOBAL
#define DRAVO_HOST_DEVICE

inline void dv_fence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

#endif
