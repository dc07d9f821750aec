// Word loops over one 4 KiB block.
//
// A block is walked in units of a word type: one 64-bit word in nvcc builds,
// where on the GPU the 32 lanes of the calling warp share the loop (lane l takes
// units l, l + 32, ...); a vector register on the emulated GPU and the host, one
// plain loop. Every lane of a warp must make the call; a lane only ever touches
// its own units, so consecutive loops over the same blocks need no
// synchronisation between them, only before other code reads the result.
//
// The hot loops (parity.h) are defined once per vector unit with
// DRAVO_VECTOR_DISPATCH: each version runs them on its unit's register width,
// and the loader picks the widest the processor has.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"

inline constexpr unsigned kBlockBytes = 4096;
inline constexpr unsigned kBlockWords = kBlockBytes / sizeof(std::uint64_t);

// The loops are templates over a unit: its Word is what one step of a lane
// loads. (The unit, not the word, is the template argument: the vectors'
// alignment attribute would not survive as one.)
struct LaneUnit {
  using Word = std::uint64_t;
};
#if !defined(__CUDACC__)
// A vector register of the emulated GPU, as 64-bit words and as bytes. Eight-byte
// alignment: blocks are whole pages, but nothing here relies on more.
template <unsigned kBytes>
struct VectorUnit {
  typedef std::uint64_t Word __attribute__((vector_size(kBytes), aligned(8)));
  typedef unsigned char Bytes __attribute__((vector_size(kBytes)));
  typedef signed char SignedBytes __attribute__((vector_size(kBytes)));
};
#endif

// The unit of the loops that are not dispatched: the baseline of every processor.
#if defined(__CUDACC__)
using BlockUnit = LaneUnit;
#else
using BlockUnit = VectorUnit<16>;
#endif

template <class Unit>
inline constexpr unsigned kBlockUnits = kBlockBytes / sizeof(typename Unit::Word);

template <class Unit>
DRAVO_HOST_DEVICE inline typename Unit::Word* block_units(std::uint64_t* block) {
  return reinterpret_cast<typename Unit::Word*>(block);
}
template <class Unit>
DRAVO_HOST_DEVICE inline const typename Unit::Word* block_units(const std::uint64_t* block) {
  return reinterpret_cast<const typename Unit::Word*>(block);
}

// Calls body(i) for the runs of kRun consecutive units the calling lane owns:
// units i to i + kRun - 1.
template <class Unit, unsigned kRun = 1, class Body>
DRAVO_HOST_DEVICE inline void for_each_block_unit(Body&& body) {
#if defined(__CUDA_ARCH__)
  for (unsigned i = threadIdx.x % 32 * kRun; i < kBlockUnits<Unit>; i += 32 * kRun) body(i);
#else
  for (unsigned i = 0; i < kBlockUnits<Unit>; i += kRun) body(i);
#endif
}

// Unrolls the loop over the units of a run, so its words become registers.
#if defined(__CUDACC__)
#define DRAVO_UNROLL_RUN _Pragma("unroll")
#else
#define DRAVO_UNROLL_RUN _Pragma("GCC unroll 8")
#endif

template <class Word>
DRAVO_HOST_DEVICE inline bool block_word_nonzero(Word w) {
  if constexpr (sizeof(Word) == sizeof(std::uint64_t)) {
    return w != 0;
  } else {
    std::uint64_t any = 0;
    for (unsigned i = 0; i < sizeof(Word) / sizeof(std::uint64_t); ++i) any |= w[i];
    return any != 0;
  }
}

// What the versions of a dispatched loop are called, by their unit.
template <class Unit>
DRAVO_HOST_DEVICE constexpr const char* vector_unit_name_words() {
  switch (sizeof(typename Unit::Word)) {
    case 64: return "AVX-512";
    case 32: return "AVX2";
    case 16: return "SSE2";
    default: return "warp lanes";
  }
}

// Defines `result name params`, forwarding `args` to name_words<Unit>: under nvcc
// one function over 64-bit words; on the host one version per vector unit, picked
// when the program loads. flatten: everything a version calls is compiled into
// it, for its unit; an out-of-line helper would be built for plain x86-64.
#if defined(__CUDACC__)
#define DRAVO_VECTOR_DISPATCH(result, name, params, args) \
  DRAVO_HOST_DEVICE inline result name params { return name##_words<LaneUnit> args; }
#elif defined(__clang__) || defined(__SANITIZE_THREAD__)
// Clang 14 refuses flatten on multiversioned functions; Clang builds only check the
// lock annotations, so they take the portable SSE2 version alone. So do
// ThreadSanitizer builds: the loader runs the versions' resolvers before the
// sanitizer's run time is up, and its instrumentation of them crashes.
#define DRAVO_VECTOR_DISPATCH(result, name, params, args) \
  inline result name params { return name##_words<VectorUnit<16>> args; }
#else
#define DRAVO_VECTOR_VERSION(unit, bytes, result, name, params, args) \
  __attribute__((target(unit), flatten)) inline result name params { \
    return name##_words<VectorUnit<bytes>> args;                  \
  }
#define DRAVO_VECTOR_DISPATCH(result, name, params, args)               \
  DRAVO_VECTOR_VERSION("arch=x86-64-v4", 64, result, name, params, args) \
  DRAVO_VECTOR_VERSION("avx2", 32, result, name, params, args)           \
  DRAVO_VECTOR_VERSION("default", 16, result, name, params, args)
#endif

// The vector unit the dispatched loops run on.
DRAVO_VECTOR_DISPATCH(const char*, vector_unit_name, (), ())

DRAVO_HOST_DEVICE inline void block_zero(std::uint64_t* block) {
  using Word = BlockUnit::Word;
  Word* units = block_units<BlockUnit>(block);
  for_each_block_unit<BlockUnit>([&](unsigned i) { units[i] = Word{}; });
}

// Whether the units of the calling lane differ between two blocks.
DRAVO_HOST_DEVICE inline bool blocks_differ(const std::uint64_t* a, const std::uint64_t* b) {
  const BlockUnit::Word* a_units = block_units<BlockUnit>(a);
  const BlockUnit::Word* b_units = block_units<BlockUnit>(b);
  BlockUnit::Word diff{};
  for_each_block_unit<BlockUnit>([&](unsigned i) { diff |= a_units[i] ^ b_units[i]; });
  return block_word_nonzero(diff);
}
