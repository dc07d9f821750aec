// The launch shape of the GPU module's kernels, as the host launches them and
// the module lays out its per-warp state and its heartbeat slots.
//
// Set-up kernels run 4 x 512 (gpu_config_queues 1 x 1). The primary grid runs
// min(SM count - 3, 3) blocks of 384 threads, leaving 3 multiprocessors free,
// so a GPU needs at least 4; the secondary grid runs 3 blocks of 1024 threads.
#pragma once

#include <cstdint>

inline constexpr int kSetupBlocks = 4;
inline constexpr int kSetupThreads = 512;

inline constexpr int kMaxPrimaryBlocks = 3;
inline constexpr int kPrimaryThreads = 384;
inline constexpr int kPrimaryWarpsPerBlock = kPrimaryThreads / 32;
inline constexpr int kMaxPrimaryWarps = kMaxPrimaryBlocks * kPrimaryWarpsPerBlock;
inline constexpr std::uint32_t kPrimarySharedBytes = 0x9200;

inline constexpr int kSecondaryBlocks = 3;
inline constexpr int kSecondaryThreads = 1024;
inline constexpr int kSecondaryWarpsPerBlock = kSecondaryThreads / 32;
inline constexpr int kSecondaryWarps = kSecondaryBlocks * kSecondaryWarpsPerBlock;
inline constexpr std::uint32_t kSecondarySharedBytes = 15808;

inline constexpr int kFreeMultiprocessors = 3;
inline constexpr int kMinMultiprocessors = kFreeMultiprocessors + 1;

// The primary grid's blocks on a GPU of `multiprocessors`, which must be at
// least kMinMultiprocessors (a GPU with fewer is refused).
constexpr int primary_block_count_for(int multiprocessors) {
  return multiprocessors - kFreeMultiprocessors < kMaxPrimaryBlocks ? multiprocessors - kFreeMultiprocessors
                                                                     : kMaxPrimaryBlocks;
}
