// Parity of one stripe row, one 4 KiB block per column: RAID5 P, RAID6 P and Q
// over GF(2^8) (gf256.h), the update after a read-modify-write, and the
// reconstruction of up to two missing blocks.
//
// Blocks are arrays of kBlockWords 64-bit words. A row is passed as an array of
// block pointers: data columns 0 to d - 1, then P (index d), then Q (index d + 1).
//
//   std::uint64_t* row[] = {d0, d1, d2, p, q};
//   parity_gen(tables, row, 3, 2);                 // fills p and q
//   parity_reconstruct(tables, row, 3, 2, 1, 3);   // rebuilds d1 and p
//
// On the GPU every lane of the warp makes the call (lane_loop.h). On the host
// each has one version per vector unit; the *_words templates are the loops
// themselves, for one word type.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"
#include "server/gpu/gf256.h"
#include "server/gpu/lane_loop.h"
#include <cerrno>

using ParityBlock = std::uint64_t*;

// x * 2 in every byte: shift left, and add the polynomial where the top bit fell out.
// On the emulated GPU's vectors with byte arithmetic: doubling is a byte add, and
// the bytes whose top bit was set (negative as signed bytes) get 0x1D.
template <class Word>
DRAVO_HOST_DEVICE inline Word gf256_mul2_word(Word x) {
#if !defined(__CUDACC__)
  if constexpr (sizeof(Word) > sizeof(std::uint64_t)) {
    using Vector = VectorUnit<sizeof(Word)>;
    const auto bytes = (typename Vector::Bytes)x;
    const auto carry = (typename Vector::Bytes)(((typename Vector::SignedBytes)x < 0) & 0x1D);
    return (Word)((bytes + bytes) ^ carry);
  }
#endif
  const Word high = x & 0x8080808080808080ull;
  return ((x << 1) & 0xFEFEFEFEFEFEFEFEull) ^ ((high - (high >> 7)) & 0x1D1D1D1D1D1D1D1Dull);
}

// x * c in every byte: the XOR of the doublings that c's bits select.
template <class Word>
DRAVO_HOST_DEVICE inline Word gf256_mul_word(Word x, std::uint8_t c) {
  Word product = x ^ x;
  for (unsigned bits = c; bits != 0; bits >>= 1) {
    if (bits & 1) product ^= x;
    x = gf256_mul2_word(x);
  }
  return product;
}

// Units a lane takes together in the parity loop: each column's pointer is
// loaded and its skip tested once per run, and the run's words stay in registers.
template <class Unit>
inline constexpr unsigned kParityRun = sizeof(typename Unit::Word) == sizeof(std::uint64_t) ? 1 : 4;

// P and/or Q over the data columns except `skip0` and `skip1` (-1: none), which
// count as zero blocks. Q by Horner's rule from the last column, so the inner
// loop only doubles; both stay in registers across the columns. With kCompare
// it also tells which of the blocks it overwrote held something else, in the
// calling lane's units: bit 0 P, bit 1 Q.
template <class Unit, bool kWantP, bool kWantQ, bool kCompare>
DRAVO_HOST_DEVICE inline unsigned parity_accumulate_into(const ParityBlock* row, int d, int skip0,
                                                         int skip1, std::uint64_t* p_block,
                                                         std::uint64_t* q_block) {
  using Word = typename Unit::Word;
  constexpr unsigned kRun = kParityRun<Unit>;
  Word* p = kWantP ? block_units<Unit>(p_block) : nullptr;
  Word* q = kWantQ ? block_units<Unit>(q_block) : nullptr;
  Word p_diff{}, q_diff{};
  for_each_block_unit<Unit, kRun>([&](unsigned i) {
    Word p_word[kRun]{}, q_word[kRun]{};
    for (int k = d - 1; k >= 0; --k) {
      if (kWantQ) {
        DRAVO_UNROLL_RUN for (unsigned u = 0; u < kRun; ++u) q_word[u] = gf256_mul2_word(q_word[u]);
      }
      if (k == skip0 || k == skip1) continue;
      const Word* data = block_units<Unit>(row[k]) + i;
      DRAVO_UNROLL_RUN for (unsigned u = 0; u < kRun; ++u) {
        if (kWantP) p_word[u] ^= data[u];
        if (kWantQ) q_word[u] ^= data[u];
      }
    }
    DRAVO_UNROLL_RUN for (unsigned u = 0; u < kRun; ++u) {
      if (kWantP) {
        if (kCompare) p_diff |= p[i + u] ^ p_word[u];
        p[i + u] = p_word[u];
      }
      if (kWantQ) {
        if (kCompare) q_diff |= q[i + u] ^ q_word[u];
        q[i + u] = q_word[u];
      }
    }
  });
  if (!kCompare) return 0;
  return (block_word_nonzero(p_diff) ? 1u : 0u) | (block_word_nonzero(q_diff) ? 2u : 0u);
}

template <class Unit, bool kCompare>
DRAVO_HOST_DEVICE inline unsigned parity_accumulate_blocks(const ParityBlock* row, int d, int skip0, int skip1,
                                                           std::uint64_t* p, std::uint64_t* q) {
  if (p && q) return parity_accumulate_into<Unit, true, true, kCompare>(row, d, skip0, skip1, p, q);
  if (p) return parity_accumulate_into<Unit, true, false, kCompare>(row, d, skip0, skip1, p, nullptr);
  if (q) return parity_accumulate_into<Unit, false, true, kCompare>(row, d, skip0, skip1, nullptr, q);
  return 0;
}

template <class Unit>
DRAVO_HOST_DEVICE inline void parity_accumulate_words(const ParityBlock* row, int d, int skip0, int skip1,
                                                      std::uint64_t* p, std::uint64_t* q) {
  parity_accumulate_blocks<Unit, false>(row, d, skip0, skip1, p, q);
}
DRAVO_VECTOR_DISPATCH(void, parity_accumulate,
                      (const ParityBlock* row, int d, int skip0, int skip1, std::uint64_t* p, std::uint64_t* q),
                      (row, d, skip0, skip1, p, q))

// Computes P and/or Q (null: not wanted) anew from the d data columns over the
// blocks that held them; returns which differed in the calling lane's units
// (bit 0 P, bit 1 Q).
template <class Unit>
DRAVO_HOST_DEVICE inline unsigned parity_refresh_words(const ParityBlock* row, int d, std::uint64_t* p,
                                                       std::uint64_t* q) {
  return parity_accumulate_blocks<Unit, true>(row, d, -1, -1, p, q);
}
DRAVO_VECTOR_DISPATCH(unsigned, parity_refresh, (const ParityBlock* row, int d, std::uint64_t* p, std::uint64_t* q),
                      (row, d, p, q))

// Fills P (parity_count 1) or P and Q (2) from the d data columns.
DRAVO_HOST_DEVICE inline void parity_gen(const ParityBlock* row, int d, int parity_count) {
  parity_accumulate(row, d, -1, -1, row[d], parity_count == 2 ? row[d + 1] : nullptr);
}

// Brings P (and Q when not null) up to date after data column `column` changed
// from `old_data` to `new_data`.
template <class Unit>
DRAVO_HOST_DEVICE inline void parity_update_words(const Gf256Tables& t, const std::uint64_t* old_data,
                                                  const std::uint64_t* new_data, int column, std::uint64_t* p,
                                                  std::uint64_t* q) {
  using Word = typename Unit::Word;
  const std::uint8_t g = gf256_pow2(t, static_cast<unsigned>(column));
  const Word* old_units = block_units<Unit>(old_data);
  const Word* new_units = block_units<Unit>(new_data);
  Word* p_units = block_units<Unit>(p);
  Word* q_units = q ? block_units<Unit>(q) : nullptr;
  for_each_block_unit<Unit>([&](unsigned i) {
    const Word delta = old_units[i] ^ new_units[i];
    p_units[i] ^= delta;
    if (q_units) q_units[i] ^= gf256_mul_word(delta, g);
  });
}
DRAVO_VECTOR_DISPATCH(void, parity_update,
                      (const Gf256Tables& t, const std::uint64_t* old_data, const std::uint64_t* new_data,
                       int column, std::uint64_t* p, std::uint64_t* q),
                      (t, old_data, new_data, column, p, q))

// Rebuilds the blocks at row indices `x` and `y` (x < y; y = -1 for one) from
// the others. Returns 0, or -22 when more blocks are missing than the parity covers.
template <class Unit>
DRAVO_HOST_DEVICE inline int parity_reconstruct_words(const Gf256Tables& t, const ParityBlock* row, int d,
                                                      int parity_count, int x, int y) {
  using Word = typename Unit::Word;
  const int p_index = d, q_index = d + 1;
  if (x < 0 || x >= d + parity_count || y >= d + parity_count || (y >= 0 && y <= x)) return -EINVAL;
  if (y >= 0 && parity_count < 2) return -EINVAL;
  std::uint64_t* p = row[p_index];
  std::uint64_t* q = parity_count == 2 ? row[q_index] : nullptr;

  if (x >= d) {  // only parity is missing
    parity_accumulate_words<Unit>(row, d, -1, -1, p, q);
    return 0;
  }
  if (y < 0 || y == q_index) {  // one data column, from P
    parity_accumulate_words<Unit>(row, d, x, -1, row[x], nullptr);
    Word* dx = block_units<Unit>(row[x]);
    const Word* p_units = block_units<Unit>(p);
    for_each_block_unit<Unit>([&](unsigned i) { dx[i] ^= p_units[i]; });
    if (y == q_index) parity_accumulate_words<Unit>(row, d, -1, -1, nullptr, q);
    return 0;
  }
  if (y == p_index) {  // one data column, from Q: Dx = g^-x (Q + Qx)
    const std::uint8_t g_neg_x = gf256_pow2_neg(t, static_cast<unsigned>(x));
    parity_accumulate_words<Unit>(row, d, x, -1, nullptr, row[x]);
    Word* dx = block_units<Unit>(row[x]);
    const Word* q_units = block_units<Unit>(q);
    for_each_block_unit<Unit>([&](unsigned i) { dx[i] = gf256_mul_word(dx[i] ^ q_units[i], g_neg_x); });
    parity_accumulate_words<Unit>(row, d, -1, -1, p, nullptr);
    return 0;
  }
  // Two data columns: with a = Dx + Dy and b = g^x Dx + g^y Dy,
  // Dx = A a + B b, A = g^(y-x) / (g^(y-x) + 1), B = g^-x / (g^(y-x) + 1).
  const std::uint8_t g_yx = gf256_pow2(t, static_cast<unsigned>(y - x));
  const std::uint8_t denominator = gf256_inv(t, static_cast<std::uint8_t>(g_yx ^ 1));
  const std::uint8_t a_coeff = gf256_mul(t, g_yx, denominator);
  const std::uint8_t b_coeff =
      gf256_mul(t, gf256_pow2_neg(t, static_cast<unsigned>(x)), denominator);
  parity_accumulate_words<Unit>(row, d, x, y, row[x], row[y]);  // the survivors' P and Q
  Word* dx = block_units<Unit>(row[x]);
  Word* dy = block_units<Unit>(row[y]);
  const Word* p_units = block_units<Unit>(p);
  const Word* q_units = block_units<Unit>(q);
  for_each_block_unit<Unit>([&](unsigned i) {
    const Word a = p_units[i] ^ dx[i];
    const Word b = q_units[i] ^ dy[i];
    const Word data_x = gf256_mul_word(a, a_coeff) ^ gf256_mul_word(b, b_coeff);
    dx[i] = data_x;
    dy[i] = a ^ data_x;
  });
  return 0;
}
DRAVO_VECTOR_DISPATCH(int, parity_reconstruct,
                      (const Gf256Tables& t, const ParityBlock* row, int d, int parity_count, int x, int y),
                      (t, row, d, parity_count, x, y))
