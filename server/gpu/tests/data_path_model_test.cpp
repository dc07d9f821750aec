// Model-based tests of the data path: random reads and writes of random sizes
// through the group's CPU queues, compared with a shadow copy; afterwards every
// touched row is checked on the members against ISA-L's parity. Variants lose
// members up to the mode's redundancy, put a media-error range on a member,
// relaunch the kernels under load, and lose one member beyond the redundancy.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <isa-l/raid.h>

#include <gtest/gtest.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/tests/data_path_rig.h"

namespace rig {
namespace {

// Each parameterised test builds a rig and a Model, and the two share the rig's group.
// Model::round submits a batch of commands, waits for them, then folds writes into its shadow and
// compares reads with it, so the shadow is what the group should hold. members_to_lose picks the
// members that go away between the filling rounds and the main ones. Where errors are allowed, the
// test ends by reading block by block. Otherwise it goes on to the state in the IPC page, and
// check_members then compares the member images with the shadow, which is valid only after rounds
// whose writes all succeeded.
constexpr std::uint32_t kBlock = 4096;

// param_name uses the enumerator's value as an index into its own list of names, so both must keep
// the same order.
enum class Variant { kHealthy, kDegraded, kMediaError, kRelaunch, kBeyond };

struct ModelCase {
  RaidMode mode;
  int members;
  // Log2 of the sector size: 9 gives 512-byte sectors, 12 gives 4096-byte ones.
  int lba_shift;
};

// The mode's numeric value selects the name, so the array must follow the order of RaidMode.
// {kRaid5, 3, 12} becomes "raid5_3_lba12".
std::string case_name(const ModelCase& c) {
  static const char* names[] = {"", "raid0", "raid1", "raid10", "raid5", "raid6"};
  return std::string(names[c.mode]) + "_" + std::to_string(c.members) + "_lba" + std::to_string(c.lba_shift);
}

// Members lost for the degraded variant: as many as the mode survives.
std::vector<int> members_to_lose(const ModelCase& c, bool beyond) {
  std::vector<int> lost;
  switch (c.mode) {
    case kRaid1:
      for (int m = 1; m < c.members; ++m) lost.push_back(m);
      break;
    case kRaid10:
      // Members m and members - 1 - m mirror each other, so taking members from the first half
      // alone never removes both copies of a block. Four members give {0}.
      for (int m = 0; m < c.members / 2; m += 2) lost.push_back(m);
      break;
    case kRaid5: lost = {1}; break;
    // Two losses are what P and Q together can make up for. The fixed numbers here and below need
    // a RAID6 group of at least four members.
    case kRaid6: lost = {0, 2}; break;
    default: break;
  }
  if (beyond) {
    if (c.mode == kRaid1) lost.push_back(0);
    // The first and last member form a mirror pair, so the blocks they share have no copy left.
    if (c.mode == kRaid10) lost = {0, c.members - 1};
    if (c.mode == kRaid5) lost = {1, 2};
    if (c.mode == kRaid6) lost = {0, 2, 3};
    if (c.mode == kRaid0) lost = {1};
  }
  return lost;
}

class Model {
 public:
  // The shadow starts as zeros with every block known, so the group must read as zeros before the
  // first write. The fixed seed makes each run draw the same sequence of commands.
  Model(DataPathRig& rig, std::uint64_t blocks)
      : rig_(rig), shadow_(blocks * kBlock, 0), known_(blocks, true), rng_(7) {}

  // One round: up to `parallel` commands on different queues, over disjoint ranges.
  void round(int parallel, bool expect_success, bool relaunch_midway) {
    struct Op {
      bool write;
      std::uint64_t block;
      std::uint32_t count;
      std::vector<std::uint8_t> data;
      Pending pending;
    };
    std::vector<Op> ops;
    std::set<std::uint64_t> used;
    for (int i = 0; i < parallel; ++i) {
      Op op;
      op.write = rng_() % 2 == 0;
      op.count = 1 + rng_() % (rng_() % 4 == 0 ? 64 : 12);
      // The last possible start still fits the whole range: with 600 blocks and a count of 64,
      // starts run from 0 to 536. The model needs at least 64 blocks, or the unsigned subtraction
      // could wrap.
      op.block = rng_() % (blocks() - op.count + 1);
      bool clash = false;
      for (std::uint64_t b = op.block; b < op.block + op.count; ++b) clash |= used.count(b) != 0;
      // Commands in flight together have no defined order, so an overlap would leave the expected
      // content open. The clashing command is dropped, and the round runs with fewer than
      // `parallel`.
      if (clash) continue;
      for (std::uint64_t b = op.block; b < op.block + op.count; ++b) used.insert(b);
      // Counting the accepted commands rather than `i` leaves no gaps after a dropped one. Queue
      // numbers run from 1 to cpu_queues and then wrap round.
      const int qid = 1 + static_cast<int>(ops.size()) % rig_.options().cpu_queues;
      if (op.write) {
        op.data.resize(op.count * kBlock);
        for (auto& byte : op.data) byte = static_cast<std::uint8_t>(rng_());
        op.pending = rig_.submit_write(op.block, op.data, qid);
      } else {
        op.pending = rig_.submit_read(op.block, op.count, qid);
      }
      ops.push_back(std::move(op));
    }
    // Relaunching between submission and the first wait lets the kernels stop while commands may
    // still be outstanding. With expect_success set, each of them must still complete with status
    // 0.
    if (relaunch_midway) rig_.relaunch();
    for (Op& op : ops) {
      std::vector<std::uint8_t> out;
      const std::uint16_t status = rig_.wait(op.pending, op.write ? nullptr : &out);
      if (expect_success) {
        ASSERT_EQ(status, 0) << (op.write ? "write " : "read ") << op.block << "+" << op.count;
      }
      if (op.write) {
        // A failed write leaves its blocks undefined.
        std::memcpy(&shadow_[op.block * kBlock], op.data.data(), op.data.size());
        // A later successful write over the same block makes it known again.
        for (std::uint32_t b = 0; b < op.count; ++b) known_[op.block + b] = status == 0;
        continue;
      }
      if (status != 0) {
        ++failed_reads_;
        continue;
      }
      for (std::uint32_t b = 0; b < op.count; ++b) {
        if (!known_[op.block + b]) continue;
        ASSERT_EQ(std::memcmp(&out[b * kBlock], &shadow_[(op.block + b) * kBlock], kBlock), 0)
            << "read " << op.block << "+" << op.count << " returned wrong data at block " << op.block + b;
      }
    }
  }

  // Every block read alone: right data or an error status, never wrong data.
  void read_all_blocks(std::uint64_t count, int* errors) {
    // One block per command keeps an error on one block from hiding its neighbours. `count` must
    // not exceed blocks(), and `errors` is added to, so the caller sets it to zero first.
    for (std::uint64_t b = 0; b < count; ++b) {
      std::vector<std::uint8_t> out;
      const std::uint16_t status = rig_.read(b, 1, out);
      if (status != 0) {
        ++*errors;
        continue;
      }
      if (!known_[b]) continue;
      ASSERT_EQ(std::memcmp(out.data(), &shadow_[b * kBlock], kBlock), 0) << "block " << b;
    }
  }

  std::uint64_t blocks() const { return shadow_.size() / kBlock; }
  const std::vector<std::uint8_t>& shadow() const { return shadow_; }
  int failed_reads() const { return failed_reads_; }

 private:
  DataPathRig& rig_;
  std::vector<std::uint8_t> shadow_;
  // False for blocks whose last write failed; reads of them are not compared.
  std::vector<bool> known_;
  std::mt19937_64 rng_;
  int failed_reads_ = 0;
};

// The members' blocks of the first `rows` rows agree with the shadow and with
// ISA-L's parity (skipping members in `lost`).
void check_members(DataPathRig& rig, const Model& model, std::uint64_t rows, const std::vector<int>& lost) {
  const RigOptions& o = rig.options();
  const RaidGeometry g{static_cast<std::uint16_t>(o.mode), static_cast<std::uint16_t>(o.members),
                       rig.total_blocks()};
  const int d = raid_data_columns(g), pc = raid_parity_count(g.mode);
  const auto is_lost = [&](int m) { return std::find(lost.begin(), lost.end(), m) != lost.end(); };
  for (std::uint64_t row = 0; row < rows; ++row) {
    // ISA-L's generators expect aligned buffers, which a plain byte vector would not guarantee.
    struct alignas(64) AlignedBlock {
      std::uint8_t bytes[kBlock];
      std::uint8_t* data() { return bytes; }
    };
    std::vector<AlignedBlock> blocks(d + 2);
    for (int k = 0; k < d; ++k) {
      const std::uint64_t block = row * d + k;
      // A last row the model covers only in part ends the check before its parity, since the
      // remaining columns are not in the shadow. With 600 blocks over 7 columns, row 85 starts at
      // 595 and stops at column 5.
      if (block >= model.blocks()) return;
      const std::uint8_t* expected = &model.shadow()[block * kBlock];
      std::memcpy(blocks[k].data(), expected, kBlock);
      for (int copy = 0; copy < raid_copies(g); ++copy) {
        const int m = raid_copy_member(g, row, k, copy);
        if (is_lost(m)) continue;
        const auto held = rig.member_block(m, raid_copy_member_block(g, row, copy));
        ASSERT_EQ(std::memcmp(held.data(), expected, kBlock), 0)
            << "row " << row << " column " << k << " copy " << copy << " on member " << m;
      }
    }
    if (pc == 0) continue;
    std::vector<void*> vectors;
    for (auto& b : blocks) vectors.push_back(b.data());
    // The count given to ISA-L includes the outputs, which are the last vectors: xor_gen puts P in
    // blocks[d], and pq_gen puts P in blocks[d] and Q in blocks[d + 1].
    if (pc == 1) {
      ASSERT_EQ(xor_gen(d + 1, kBlock, vectors.data()), 0);
    } else {
      ASSERT_EQ(pq_gen(d + 2, kBlock, vectors.data()), 0);
    }
    const int parity_members[2] = {raid_p_member(g, row), raid_q_member(g, row)};
    for (int i = 0; i < pc; ++i) {
      if (is_lost(parity_members[i])) continue;
      const auto held = rig.member_block(parity_members[i], row);
      ASSERT_EQ(std::memcmp(held.data(), blocks[d + i].data(), kBlock), 0)
          << (i == 0 ? "P" : "Q") << " of row " << row << " on member " << parity_members[i];
    }
  }
}

class DataPathModel : public ::testing::TestWithParam<std::tuple<ModelCase, Variant>> {};

TEST_P(DataPathModel, MatchesTheShadowAndTheParity) {
  const auto [c, variant] = GetParam();
  if (c.mode == kRaid0 && variant == Variant::kDegraded) GTEST_SKIP() << "RAID0 has no redundancy";
  RigOptions options{.mode = c.mode, .members = c.members, .lba_shift = c.lba_shift};
  // Members that vanish are given up on after a second (healthy ones answer in microseconds).
  if (variant == Variant::kDegraded || variant == Variant::kBeyond) options.member_timeout_ms = 1000;
  DataPathRig rig(options);
  const std::uint64_t blocks = std::min<std::uint64_t>(rig.total_blocks(), 600);
  Model model(rig, blocks);
  const RaidGeometry g{static_cast<std::uint16_t>(c.mode), static_cast<std::uint16_t>(c.members),
                       rig.total_blocks()};
  // Rounded up, so a partly covered last row is counted too.
  const std::uint64_t rows = (blocks + raid_data_columns(g) - 1) / raid_data_columns(g);

  std::vector<int> lost;
  const bool beyond = variant == Variant::kBeyond;
  if (variant == Variant::kDegraded || beyond) {
    // Fill some data first, so the lost members held something.
    for (int i = 0; i < 6; ++i) model.round(4, true, false);
    // A fatal assertion in round() only returns from round(), so the test has to stop itself here.
    if (HasFatalFailure()) return;
    lost = members_to_lose(c, beyond);
    // The first one the host already knows as missing; the others vanish under load.
    rig.set_member_state(lost[0], kPdStateMissing);
    for (std::size_t i = 1; i < lost.size(); ++i) rig.lose_member(lost[i]);
  }
  if (variant == Variant::kMediaError) {
    // The range spans 64 blocks of 4096 bytes for either sector size: 64 << 3 = 512 sectors of 512
    // bytes, or 64 << 0 = 64 sectors of 4096.
    rig.controller(c.members - 1).add_media_error(0, 64u << (12 - c.lba_shift));
  }
  // RAID0 cannot rebuild the blocks under a media error: those reads fail, others succeed.
  const bool errors_allowed = beyond || (variant == Variant::kMediaError && c.mode == kRaid0);
  for (int i = 0; i < 24; ++i) {
    // In the relaunch variant every third round relaunches, at i = 1, 4, up to 22, which makes
    // eight of the 24.
    model.round(5, !errors_allowed, variant == Variant::kRelaunch && i % 3 == 1);
    if (HasFatalFailure()) return;
  }
  if (errors_allowed) {
    int errors = 0;
    model.read_all_blocks(blocks, &errors);
    // At least one block must report an error; otherwise the loss never showed in the reads.
    EXPECT_GT(errors, 0) << "data beyond the redundancy read as if present";
    return;
  }
  EXPECT_EQ(rig.stray_completions(), 0u);
  // Starts at 1 because the test itself set lost[0] to missing, so its state would prove nothing.
  for (std::size_t i = 1; i < lost.size(); ++i) {
    EXPECT_EQ(ipc_load(rig.page().pd_slot_state[rig.member_instance(lost[i])]), kPdStateMissing)
        << "vanished member " << lost[i];
  }
  if (variant == Variant::kMediaError) {
    const std::uint32_t instance = rig.member_instance(c.members - 1);
    // Without this the variant could pass although no command ever touched the bad range.
    EXPECT_GT(ipc_load(rig.page().dma_error_counts[instance]), 0) << "no read met the media error";
    if (c.mode != kRaid0) {
      EXPECT_EQ(ipc_load(rig.page().pd_slot_state[instance]), kPdStateOnline)
          << "a media error does not fail the drive";
    }
  }
  if (variant == Variant::kRelaunch || variant == Variant::kHealthy || variant == Variant::kMediaError) {
    lost.clear();
  }
  // Lost members are skipped because writes went on without them, so their images are out of date.
  // The media-error variant relies on the comparisons made in its rounds instead.
  if (variant != Variant::kMediaError) check_members(rig, model, rows, lost);
}

const ModelCase kModelCases[] = {
    {kRaid0, 3, 9},  {kRaid1, 2, 12}, {kRaid1, 3, 9}, {kRaid10, 4, 9},
    {kRaid5, 3, 12}, {kRaid5, 5, 9},  {kRaid6, 4, 9}, {kRaid6, 6, 12},
};

std::string param_name(const ::testing::TestParamInfo<std::tuple<ModelCase, Variant>>& info) {
  static const char* variants[] = {"healthy", "degraded", "media_error", "relaunch", "beyond"};
  return case_name(std::get<0>(info.param)) + "_" + variants[static_cast<int>(std::get<1>(info.param))];
}

// Eight cases times five variants give 40 tests, of which the degraded RAID0 one skips itself.
INSTANTIATE_TEST_SUITE_P(
    Modes, DataPathModel,
    ::testing::Combine(::testing::ValuesIn(kModelCases),
                       ::testing::Values(Variant::kHealthy, Variant::kDegraded, Variant::kMediaError,
                                         Variant::kRelaunch, Variant::kBeyond)),
    param_name);

}  // namespace
}  // namespace rig
