// GF(2^8) for RAID6: polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2.
//
// The tables (exp, log, inverse) serve the per-row constants of reconstruction;
// the bulk loops multiply whole 64-bit words by 2 without tables (parity.h).
// gpu_init_tables fills the module's copy with one entry per thread:
//
//   DV_FOR_EACH_THREAD(t) gf256_fill_entry(gf_tables, global_index(t));
//
// Pure functions, usable on the host and in kernels.
#pragma once

#include <cstdint>

#include "server/gpu/device_model.h"

inline constexpr unsigned kGf256Polynomial = 0x11D;
inline constexpr unsigned kGf256Order = 255;  // multiplicative group
inline constexpr unsigned kGf256TableEntries = 2 * kGf256Order;  // fill_entry indices

struct Gf256Tables {
  std::uint8_t exp[2 * kGf256Order];  // g^i; doubled so log a + log b needs no reduction
  std::uint8_t log[256];              // log[0] unused (0)
  std::uint8_t inv[256];              // inv[0] unused (0)
};

// Product by shift and add; the definition the tables are built from.
DRAVO_HOST_DEVICE constexpr std::uint8_t gf256_mul_slow(std::uint8_t a, std::uint8_t b) {
  unsigned x = a, product = 0;
  for (unsigned bits = b; bits != 0; bits >>= 1) {
    if (bits & 1) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= kGf256Polynomial;
  }
  return static_cast<std::uint8_t>(product);
}

// g^e by square and multiply.
DRAVO_HOST_DEVICE constexpr std::uint8_t gf256_pow2_slow(unsigned e) {
  std::uint8_t result = 1, base = 2;
  for (e %= kGf256Order; e != 0; e >>= 1) {
    if (e & 1) result = gf256_mul_slow(result, base);
    base = gf256_mul_slow(base, base);
  }
  return result;
}

// Fills what entry i (0 <= i < kGf256TableEntries) owns; entries are independent,
// so any number of threads may fill them in any order.
DRAVO_HOST_DEVICE inline void gf256_fill_entry(Gf256Tables& t, unsigned i) {
  if (i >= kGf256TableEntries) return;
  const std::uint8_t e = gf256_pow2_slow(i);
  t.exp[i] = e;
  if (i < kGf256Order) {
    t.log[e] = static_cast<std::uint8_t>(i);
    t.inv[e] = gf256_pow2_slow(kGf256Order - i);
  }
  if (i == 0) {
    t.log[0] = 0;
    t.inv[0] = 0;
  }
}

DRAVO_HOST_DEVICE inline void gf256_fill_tables(Gf256Tables& t) {
  for (unsigned i = 0; i < kGf256TableEntries; ++i) gf256_fill_entry(t, i);
}

DRAVO_HOST_DEVICE inline std::uint8_t gf256_mul(const Gf256Tables& t, std::uint8_t a,
                                                std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return t.exp[t.log[a] + t.log[b]];
}

// g^e for any e >= 0.
DRAVO_HOST_DEVICE inline std::uint8_t gf256_pow2(const Gf256Tables& t, unsigned e) {
  return t.exp[e % kGf256Order];
}

// g^-e for any e >= 0.
DRAVO_HOST_DEVICE inline std::uint8_t gf256_pow2_neg(const Gf256Tables& t, unsigned e) {
  return t.exp[(kGf256Order - e % kGf256Order) % kGf256Order];
}

// a^-1; a must not be 0.
DRAVO_HOST_DEVICE inline std::uint8_t gf256_inv(const Gf256Tables& t, std::uint8_t a) {
  return t.inv[a];
}
