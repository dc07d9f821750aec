/*
 * Holds the parity code to answers reached by other routes: ISA-L, a table-driven field built by
 * doubling, and rows regenerated from scratch. It starts with GF(256) tables and products, then
 * moves to whole blocks: generation, single-column updates, refreshes and reconstruction. A row
 * keeps its d data blocks first, then P at index d and Q at d + 1, the order ISA-L's generators
 * expect. The random data comes from fixed seeds, so a failure repeats.
 */
#include "server/gpu/parity.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <gtest/gtest.h>

namespace {

Gf256Tables module_tables() {
  Gf256Tables t{};
  gf256_fill_tables(t);
  return t;
}

// An independent table-driven reference: powers of 2 by repeated doubling.
struct ReferenceField {
  std::uint8_t exp[255];
  // Zero has no logarithm, so log[0] is only a filler; mul returns before it would look it up.
  std::uint8_t log[256] = {};
  ReferenceField() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      // Brings the value back into a byte after an overflow: 128 doubles to 0x100, which becomes
      // 0x1D, so exp[8] is 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    // Powers of 2 repeat after 255 steps, so the exponents add modulo 255. For 128 * 2 the logs
    // are 7 and 1, and exp[8] gives 0x1D.
    return a == 0 || b == 0 ? 0 : exp[(log[a] + log[b]) % 255];
  }
};

// Blocks of one row, 64-byte aligned as ISA-L wants them.
class Row {
 public:
  explicit Row(int blocks) : storage_(blocks) {
    for (auto& b : storage_) {
      b.reset(static_cast<std::uint64_t*>(std::aligned_alloc(64, kBlockBytes)));
      std::memset(b.get(), 0, kBlockBytes);
    }
    for (auto& b : storage_) pointers_.push_back(b.get());
  }
  void randomise(int first, int count, std::mt19937_64& rng) {
    for (int i = first; i < first + count; ++i)
      for (unsigned w = 0; w < kBlockWords; ++w) pointers_[i][w] = rng();
  }
  std::uint64_t* operator[](int i) const { return pointers_[i]; }
  // Only the pointer array is const; the blocks behind it stay writable, and parity_gen and
  // parity_reconstruct store their results through it.
  const ParityBlock* blocks() const { return pointers_.data(); }
  void** raw() { return reinterpret_cast<void**>(pointers_.data()); }
  std::uint8_t* bytes(int i) const { return reinterpret_cast<std::uint8_t*>(pointers_[i]); }
  std::vector<std::uint8_t> copy(int i) const { return {bytes(i), bytes(i) + kBlockBytes}; }

 private:
  struct Free {
    // Memory from std::aligned_alloc must go back through std::free, not delete.
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  // Owns the blocks; pointers_ repeats their addresses as the plain array that the parity code and
  // ISA-L take.
  std::vector<std::unique_ptr<std::uint64_t, Free>> storage_;
  std::vector<std::uint64_t*> pointers_;
};

bool same_block(const Row& a, int i, const Row& b, int j) {
  return std::memcmp(a[i], b[j], kBlockBytes) == 0;
}

TEST(Gf256, TablesMatchTheReferenceFieldAndIsal) {
  const Gf256Tables t = module_tables();
  const ReferenceField ref;
  for (unsigned i = 0; i < 255; ++i) {
    EXPECT_EQ(t.exp[i], ref.exp[i]);
    // The table holds the cycle twice, so a sum of two logs, at most 254 + 254 = 508, can index it
    // without a modulo.
    EXPECT_EQ(t.exp[i + 255], ref.exp[i]);
  }
  // Starts at 1 because zero has neither a logarithm nor an inverse.
  for (unsigned a = 1; a < 256; ++a) {
    const auto byte = static_cast<std::uint8_t>(a);
    EXPECT_EQ(t.log[a], ref.log[a]);
    EXPECT_EQ(gf256_mul(t, byte, gf256_inv(t, byte)), 1) << a;
    EXPECT_EQ(gf256_inv(t, byte), gf_inv(byte)) << a;
    for (unsigned b = 0; b < 256; ++b) {
      const auto other = static_cast<std::uint8_t>(b);
      ASSERT_EQ(gf256_mul(t, byte, other), gf_mul(byte, other)) << a << " * " << b;
    }
  }
  // Zero as the left factor, which the loop above leaves out; as the right factor it was covered
  // by b = 0.
  EXPECT_EQ(gf256_mul(t, 0, 7), 0);
  EXPECT_EQ(gf256_mul(t, gf256_pow2(t, 9), gf256_pow2_neg(t, 9)), 1);
}

TEST(Gf256, WordProductsMultiplyEveryByte) {
  const ReferenceField ref;
  std::mt19937_64 rng(1);
  for (int round = 0; round < 64; ++round) {
    const std::uint64_t x = rng();
    const auto c = static_cast<std::uint8_t>(rng());
    const std::uint64_t doubled = gf256_mul2_word(x);
    const std::uint64_t product = gf256_mul_word(x, c);
    for (int byte = 0; byte < 8; ++byte) {
      // Bytes are checked one by one because a word product must not carry between them: a 0x80
      // byte doubled becomes 0x1D, with nothing spilling into its neighbour.
      const auto in = static_cast<std::uint8_t>(x >> (8 * byte));
      EXPECT_EQ(static_cast<std::uint8_t>(doubled >> (8 * byte)), ref.mul(in, 2));
      EXPECT_EQ(static_cast<std::uint8_t>(product >> (8 * byte)), ref.mul(in, c));
    }
  }
}

// P and Q of rows of 2 to 30 data columns against ISA-L's generators, its
// erasure-code encoder, and a byte-by-byte table-driven reference.
TEST(Parity, GenerationMatchesIsalAndTheReference) {
  const ReferenceField ref;
  std::mt19937_64 rng(2);
  for (const int d : {2, 3, 4, 6, 15, 30}) {
    SCOPED_TRACE(d);
    Row mine(d + 2), isal(d + 2), xor_only(d + 1);
    mine.randomise(0, d, rng);
    for (int k = 0; k < d; ++k) {
      std::memcpy(isal[k], mine[k], kBlockBytes);
      std::memcpy(xor_only[k], mine[k], kBlockBytes);
    }
    parity_gen(mine.blocks(), d, 2);
    // The counts passed to ISA-L include the parity blocks it writes: d + 2 for P and Q, d + 1 for
    // P alone.
    ASSERT_EQ(pq_gen(d + 2, kBlockBytes, isal.raw()), 0);
    ASSERT_EQ(xor_gen(d + 1, kBlockBytes, xor_only.raw()), 0);
    EXPECT_TRUE(same_block(mine, d, isal, d));
    EXPECT_TRUE(same_block(mine, d + 1, isal, d + 1));
    EXPECT_TRUE(same_block(mine, d, xor_only, d));

    std::vector<std::uint8_t> coefficients(d), encoded(kBlockBytes);
    // Q is the sum of the columns weighted by 2^k, so a one-row erasure code with these
    // coefficients must produce the same block.
    for (int k = 0; k < d; ++k) coefficients[k] = ref.exp[k];
    // ISA-L expands each coefficient into 32 bytes of lookup tables.
    std::vector<std::uint8_t> gftbls(32 * d);
    ec_init_tables(d, 1, coefficients.data(), gftbls.data());
    std::vector<std::uint8_t*> sources(d);
    for (int k = 0; k < d; ++k) sources[k] = mine.bytes(k);
    std::uint8_t* out = encoded.data();
    ec_encode_data(kBlockBytes, d, 1, gftbls.data(), sources.data(), &out);
    EXPECT_EQ(std::memcmp(encoded.data(), mine[d + 1], kBlockBytes), 0);

    // A step of 97 moves one byte along within the 64-bit word each time: offsets 0, 97 and 194
    // fall on bytes 0, 1 and 2, so all eight positions are sampled.
    for (unsigned byte = 0; byte < kBlockBytes; byte += 97) {
      std::uint8_t p = 0, q = 0;
      for (int k = 0; k < d; ++k) {
        p ^= mine.bytes(k)[byte];
        q ^= ref.mul(ref.exp[k], mine.bytes(k)[byte]);
      }
      EXPECT_EQ(mine.bytes(d)[byte], p);
      EXPECT_EQ(mine.bytes(d + 1)[byte], q);
    }
  }
}

TEST(Parity, ReadModifyWriteUpdateEqualsRegeneration) {
  const Gf256Tables t = module_tables();
  std::mt19937_64 rng(3);
  const int d = 5;
  for (int column = 0; column < d; ++column) {
    Row row(d + 2), updated(d + 2), fresh(1);
    row.randomise(0, d, rng);
    parity_gen(row.blocks(), d, 2);
    fresh.randomise(0, 1, rng);
    // Needs the old block as well as the new one, since their difference is what gets folded into
    // P and, weighted by the column's power of 2, into Q. The data block itself stays old; only
    // the parity moves on.
    parity_update(t, row[column], fresh[0], column, row[d], row[d + 1]);
    for (int k = 0; k < d; ++k) std::memcpy(updated[k], k == column ? fresh[0] : row[k], kBlockBytes);
    parity_gen(updated.blocks(), d, 2);
    EXPECT_TRUE(same_block(row, d, updated, d)) << column;
    EXPECT_TRUE(same_block(row, d + 1, updated, d + 1)) << column;
  }
}

// Every single and double loss of RAID6 rows and every single loss of RAID5
// rows comes back byte for byte.
TEST(Parity, ReconstructsEveryLossWithinTheParity) {
  const Gf256Tables t = module_tables();
  std::mt19937_64 rng(4);
  for (const int parity_count : {1, 2}) {
    for (const int d : {2, 4, 7}) {
      const int width = d + parity_count;
      // There is always room for Q, but with one parity block the width ends at P and the last
      // block takes no part.
      Row original(d + 2);
      original.randomise(0, d, rng);
      parity_gen(original.blocks(), d, parity_count);
      for (int x = 0; x < width; ++x) {
        // With one parity block y is -1, meaning no second loss, and the step jumps to width so
        // that the body runs once. With two, y starts above x, because parity_reconstruct refuses
        // a pair out of order.
        for (int y = parity_count == 2 ? x + 1 : -1; y < width; y = y < 0 ? width : y + 1) {
          SCOPED_TRACE(testing::Message() << "pc " << parity_count << " d " << d << " lost "
                                          << x << "," << y);
          Row damaged(d + 2);
          for (int k = 0; k < width; ++k) std::memcpy(damaged[k], original[k], kBlockBytes);
          // The lost blocks get wrong contents, a different pattern each, so reconstruction fails
          // the comparison if it reads them or leaves them alone.
          std::memset(damaged[x], 0xA5, kBlockBytes);
          if (y >= 0) std::memset(damaged[y], 0x5A, kBlockBytes);
          ASSERT_EQ(parity_reconstruct(t, damaged.blocks(), d, parity_count, x, y), 0);
          // Compares the surviving blocks too, which reconstruction must not change.
          for (int k = 0; k < width; ++k) EXPECT_TRUE(same_block(damaged, k, original, k)) << k;
        }
      }
    }
  }
}

// A refresh recomputes the parity over the blocks that held it and tells which
// of them differed; a changed byte anywhere in the row shows in P, Q or both.
TEST(Parity, RefreshTellsWhichParityDifferedAndRepairsIt) {
  const int d = 5;
  std::mt19937_64 rng(7);
  Row original(d + 2);
  original.randomise(0, d, rng);
  parity_gen(original.blocks(), d, 2);
  struct Case {
    int damaged;  // row index whose byte 100 changes, -1 none
    // Bit 0 stands for P and bit 1 for Q. Damaged data gives 3, since a nonzero change stays
    // nonzero when multiplied by the column's power of 2.
    unsigned expected;
  } cases[] = {{-1, 0u}, {d, 1u}, {d + 1, 2u}, {0, 3u}, {d - 1, 3u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "damaged " << c.damaged);
    Row row(d + 2);
    for (int k = 0; k < d + 2; ++k) std::memcpy(row[k], original[k], kBlockBytes);
    if (c.damaged >= 0) row.bytes(c.damaged)[100] ^= 0x40;
    EXPECT_EQ(parity_refresh(row.blocks(), d, row[d], row[d + 1]), c.expected);
    Row expected(d + 2);
    // The expected parity comes from the row's present data, not the original's: a refresh takes
    // the data as it stands and makes the parity fit, even when the data block is what changed.
    for (int k = 0; k < d; ++k) std::memcpy(expected[k], row[k], kBlockBytes);
    parity_gen(expected.blocks(), d, 2);
    EXPECT_TRUE(same_block(row, d, expected, d));
    EXPECT_TRUE(same_block(row, d + 1, expected, d + 1));
    // A null Q limits the refresh to P.
    EXPECT_EQ(parity_refresh(row.blocks(), d, row[d], nullptr), 0u);  // repaired
  }
}

// Each word the loops are built for (the GPU's 64-bit lanes, and the vector
// units of the emulated GPU, of which the machine running the test picks one)
// generates, updates, refreshes and reconstructs exactly as ISA-L and the
// dispatched version do.
template <class Unit>
class ParityUnits : public testing::Test {};
using Units = testing::Types<LaneUnit, VectorUnit<16>, VectorUnit<32>, VectorUnit<64>>;
TYPED_TEST_SUITE(ParityUnits, Units);

TYPED_TEST(ParityUnits, AgreeWithIsal) {
  using Unit = TypeParam;
  const Gf256Tables t = module_tables();
  std::mt19937_64 rng(8);
  for (const int d : {3, 6}) {
    SCOPED_TRACE(d);
    Row mine(d + 2), isal(d + 2), fresh(1);
    mine.randomise(0, d, rng);
    fresh.randomise(0, 1, rng);
    for (int k = 0; k < d; ++k) std::memcpy(isal[k], mine[k], kBlockBytes);
    parity_accumulate_words<Unit>(mine.blocks(), d, -1, -1, mine[d], mine[d + 1]);
    ASSERT_EQ(pq_gen(d + 2, kBlockBytes, isal.raw()), 0);
    EXPECT_TRUE(same_block(mine, d, isal, d));
    EXPECT_TRUE(same_block(mine, d + 1, isal, d + 1));

    // The update has to run before the new block is copied in; afterwards old and new would be
    // equal and the parity would stay as it was.
    parity_update_words<Unit>(t, mine[1], fresh[0], 1, mine[d], mine[d + 1]);
    std::memcpy(mine[1], fresh[0], kBlockBytes);
    std::memcpy(isal[1], fresh[0], kBlockBytes);
    ASSERT_EQ(pq_gen(d + 2, kBlockBytes, isal.raw()), 0);
    EXPECT_TRUE(same_block(mine, d, isal, d));
    EXPECT_TRUE(same_block(mine, d + 1, isal, d + 1));

    mine.bytes(d + 1)[4000] ^= 1;
    EXPECT_EQ(parity_refresh_words<Unit>(mine.blocks(), d, mine[d], mine[d + 1]), 2u);
    EXPECT_TRUE(same_block(mine, d + 1, isal, d + 1));

    // Losing the first and last data columns is the case that takes P and Q together to solve. The
    // isal row has had the same update, so it still holds the right contents.
    std::memset(mine[0], 0xA5, kBlockBytes);
    std::memset(mine[d - 1], 0x5A, kBlockBytes);
    ASSERT_EQ(parity_reconstruct_words<Unit>(t, mine.blocks(), d, 2, 0, d - 1), 0);
    EXPECT_TRUE(same_block(mine, 0, isal, 0));
    EXPECT_TRUE(same_block(mine, d - 1, isal, d - 1));
  }
}

TEST(Parity, LossBeyondTheParityIsRefused) {
  const Gf256Tables t = module_tables();
  // Zeroed blocks are enough, as the arguments alone must cause the refusal. With three data
  // columns P is index 3 and Q is index 4.
  Row row(6);
  EXPECT_EQ(parity_reconstruct(t, row.blocks(), 3, 1, 0, 1), -22);  // two lost, one parity
  EXPECT_EQ(parity_reconstruct(t, row.blocks(), 3, 2, 2, 1), -22);  // not ordered
  EXPECT_EQ(parity_reconstruct(t, row.blocks(), 3, 2, 0, 5), -22);  // past Q
  EXPECT_EQ(parity_reconstruct(t, row.blocks(), 3, 1, 4, -1), -22);  // no Q in RAID5
}

}  // namespace
