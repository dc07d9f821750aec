// Word loops over one 4 KiB block.
//
// A block is walked in BlockWord units: one 64-bit word in nvcc builds, where on
// the GPU the 32 lanes of the calling warp share the loop (lane l takes units
// l, l + 32, ...); four 64-bit words in vector registers on the emulated GPU
// and the host, one plain loop. Every lane of a warp must make the call; a lane only ever
// touches its own units, so consecutive loops over the same blocks need no
// synchronisation between them, only before other code reads the result.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"

inline constexpr unsigned kBlockBytes = 4096;
inline constexpr unsigned kBlockWords = kBlockBytes / sizeof(std::uint64_t);

#if defined(__CUDACC__)
using BlockWord = std::uint64_t;
#define DRAVO_VECTOR_CLONES
#else
// The loops of the emulated GPU pick the widest vector unit when the program loads.
#define DRAVO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
// Eight-byte alignment: blocks are whole pages, but nothing here relies on more.
typedef std::uint64_t BlockWord __attribute__((vector_size(32), aligned(8)));
#endif
inline constexpr unsigned kBlockUnits = kBlockBytes / sizeof(BlockWord);

DRAVO_HOST_DEVICE inline BlockWord* block_units(std::uint64_t* block) {
  return reinterpret_cast<BlockWord*>(block);
}
DRAVO_HOST_DEVICE inline const BlockWord* block_units(const std::uint64_t* block) {
  return reinterpret_cast<const BlockWord*>(block);
}

template <class Body>
DRAVO_HOST_DEVICE inline void for_each_block_unit(Body&& body) {
#if defined(__CUDA_ARCH__)
  for (unsigned i = threadIdx.x % 32; i < kBlockUnits; i += 32) body(i);
#else
  for (unsigned i = 0; i < kBlockUnits; ++i) body(i);
#endif
}

DRAVO_HOST_DEVICE inline bool block_word_nonzero(BlockWord w) {
#if defined(__CUDACC__)
  return w != 0;
#else
  std::uint64_t any = 0;
  for (unsigned i = 0; i < sizeof(BlockWord) / sizeof(std::uint64_t); ++i) any |= w[i];
  return any != 0;
#endif
}

DRAVO_HOST_DEVICE inline void block_zero(std::uint64_t* block) {
  BlockWord* units = block_units(block);
  for_each_block_unit([&](unsigned i) { units[i] = BlockWord{}; });
}

// Whether the units of the calling lane differ between two blocks.
DRAVO_HOST_DEVICE inline bool blocks_differ(const std::uint64_t* a, const std::uint64_t* b) {
  const BlockWord* a_units = block_units(a);
  const BlockWord* b_units = block_units(b);
  BlockWord diff{};
  for_each_block_unit([&](unsigned i) { diff |= a_units[i] ^ b_units[i]; });
  return block_word_nonzero(diff);
}
