// Lock-free bitmap allocation of pool entries, row locks, and the translation of
// DMA physical addresses for the module.
#pragma once

#include <cstdint>

#include "server/gpu/lane_loop.h"
#include "server/gpu/module_state.h"
#include "server/gpu/warp_ops.h"

DRAVO_DEVICE inline unsigned lowest_zero_bit(std::uint32_t v) {
#if defined(__CUDA_ARCH__)
  return static_cast<unsigned>(__ffs(static_cast<int>(~v)) - 1);
#else
  return static_cast<unsigned>(__builtin_ctz(~v));
#endif
}

inline constexpr int kNoFreeEntry = -1;

// Takes a free entry of `count`, searching from `hint`; kNoFreeEntry when none is free.
DRAVO_DEVICE inline int bitmap_alloc(std::uint32_t* bits, std::uint32_t count, std::uint32_t& hint) {
  const std::uint32_t words = (count + 31) / 32;
  for (std::uint32_t probe = 0; probe < words; ++probe) {
    const std::uint32_t w = (hint / 32 + probe) % words;
    std::uint32_t v = dv_load_volatile(&bits[w]);
    while (v != 0xFFFFFFFFu) {
      const std::uint32_t index = w * 32 + lowest_zero_bit(v);
      if (index >= count) break;
      const std::uint32_t bit = 1u << (index % 32);
      const std::uint32_t old = dv_atomic_cas(&bits[w], v, v | bit);
      if (old == v) {
        hint = index + 1;
        return static_cast<int>(index);
      }
      v = old;
    }
  }
  return kNoFreeEntry;
}

DRAVO_DEVICE inline void bitmap_free(std::uint32_t* bits, std::uint32_t index) {
  dv_atomic_and(&bits[index / 32], ~(1u << (index % 32)));
}

// ---- Row locks: writer bit and reader count per word, row r on word r % kRowLockWords.
DRAVO_DEVICE inline std::uint32_t* row_lock_word(int dg, std::uint64_t row) {
  return &row_locks[dg][row % kRowLockWords];
}

DRAVO_DEVICE inline bool row_lock_try_shared(int dg, std::uint64_t row) {
  std::uint32_t* word = row_lock_word(dg, row);
  std::uint32_t v = dv_load_volatile(word);
  while ((v & kRowLockWriter) == 0) {
    const std::uint32_t old = dv_atomic_cas(word, v, v + 1);
    if (old == v) return true;
    v = old;
  }
  return false;
}

DRAVO_DEVICE inline void row_unlock_shared(int dg, std::uint64_t row) {
  dv_atomic_add(row_lock_word(dg, row), 0xFFFFFFFFu);
}

DRAVO_DEVICE inline void row_unlock_range(int dg, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t row = first; row <= last && row - first < kRowLockWords; ++row) {
    dv_atomic_and(row_lock_word(dg, row), ~kRowLockWriter);
  }
}

// All rows first..last exclusively, or none: a busy word releases those taken.
DRAVO_DEVICE inline bool row_lock_try_range(int dg, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t row = first; row <= last && row - first < kRowLockWords; ++row) {
    if (dv_atomic_cas(row_lock_word(dg, row), 0u, kRowLockWriter) != 0u) {
      if (row > first) row_unlock_range(dg, first, row - 1);
      return false;
    }
  }
  return true;
}

// ---- DMA addresses.
// The GPU address of [phys, phys + length) inside one of the driver's DMA pools, 0 outside.
DRAVO_DEVICE inline std::uint64_t dma_phys_to_gpu(std::uint64_t phys, std::uint64_t length) {
  const std::uint32_t nodes = dma_pool.node_count < 128 ? dma_pool.node_count : 128;
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const unsigned id = dma_pool.node_ids[i] & 127;
    const std::uint64_t bases[2] = {dma_pool.kern_pool_paddr[id], dma_pool.gpu_pool_paddr[id]};
    const std::uint64_t sizes[2] = {std::uint64_t{dma_pool.kern_pool_pages} * kBlockBytes,
                                    std::uint64_t{dma_pool.gpu_pool_pages} * kBlockBytes};
    const std::int64_t offsets[2] = {addr_offs[kAddrOffsKernDevice + id], addr_offs[kAddrOffsGpuDevice + id]};
    for (int pool = 0; pool < 2; ++pool) {
      if (offsets[pool] == -1 || phys < bases[pool] || length > sizes[pool] ||
          phys - bases[pool] > sizes[pool] - length) {
        continue;
      }
      return phys + static_cast<std::uint64_t>(offsets[pool]);
    }
  }
  return 0;
}

// Physical address of the module's GPU pool page `page`.
DRAVO_DEVICE inline std::uint64_t gpu_page_phys(std::uint32_t page) {
  const unsigned id = dma_pool.node_ids[0] & 127;
  return dma_pool.gpu_pool_paddr[id] + std::uint64_t{page} * kBlockBytes;
}

DRAVO_DEVICE inline std::uint64_t gpu_page_gpu(std::uint32_t page) {
  const unsigned id = dma_pool.node_ids[0] & 127;
  return gpu_page_phys(page) + static_cast<std::uint64_t>(addr_offs[kAddrOffsGpuDevice + id]);
}

// Takes a GPU pool page; kNoFreeEntry when none is free.
DRAVO_DEVICE inline int gpu_page_alloc(std::uint32_t& hint) {
  return bitmap_alloc(page_bits, gpu_page_count, hint);
}
