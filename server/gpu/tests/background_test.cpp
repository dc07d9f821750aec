// Background work on the rig: the rebuild of a replaced member, with foreground
// writes while it runs, its published progress, and its resumption after a relaunch.
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/gpu/raid_layout.h"
#include "server/gpu/tests/data_path_rig.h"

namespace rig {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kMemberBytes = 1ull << 20;  // 256 member blocks: a short rebuild
constexpr std::uint8_t kRebuild = 5, kOnline = 1, kMissing = 6;
constexpr int kReplaced = 2;

std::vector<std::uint8_t> pattern(std::uint64_t blocks, std::uint32_t seed) {
  std::vector<std::uint8_t> data(blocks * kBlock);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

std::vector<std::vector<std::uint8_t>> member_image(DataPathRig& rig, int member, std::uint64_t blocks) {
  std::vector<std::vector<std::uint8_t>> image;
  for (std::uint64_t b = 0; b < blocks; ++b) image.push_back(rig.member_block(member, b));
  return image;
}

// The drive is swapped for a blank one: zeroed, in rebuild state from `position` sectors.
void replace_member(DataPathRig& rig, int member, std::uint64_t from_block, std::uint64_t blocks,
                    std::int64_t position) {
  rig.stop_kernels();
  const std::vector<std::uint8_t> zero(kBlock, 0);
  for (std::uint64_t b = from_block; b < blocks; ++b) rig.controller(member).image().write(b * kBlock, zero.data(), kBlock);
  rig.set_member_state(member, kRebuild, position);
  rig.launch_kernels();
}

// Waits until the page shows the rig's group with the progress `done` tells.
template <class Done>
bool wait_progress(DataPathRig& rig, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const IPCPage& page = rig.page();
    const std::uint64_t pos = *static_cast<const volatile std::uint64_t*>(&page.progress_pos);
    const std::uint64_t end = *static_cast<const volatile std::uint64_t*>(&page.progress_end);
    const std::int16_t dg = *static_cast<const volatile std::int16_t*>(&page.progress_dg);
    if (dg == DataPathRig::kDg && done(pos, end)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool rebuild_complete(DataPathRig& rig) {
  return wait_progress(rig, [](std::uint64_t pos, std::uint64_t end) { return end != 0 && pos == end; });
}

struct Geometry {
  RaidMode mode;
  int members;
};

class Rebuild : public ::testing::TestWithParam<Geometry> {
 protected:
  RigOptions options() const {
    return {.mode = GetParam().mode, .members = GetParam().members, .member_bytes = kMemberBytes};
  }
  RaidGeometry geometry(const DataPathRig& rig) const {
    return {GetParam().mode, static_cast<std::uint16_t>(GetParam().members), rig.total_blocks()};
  }
};

// The replaced member ends holding what it held before, except the rows written
// during the rebuild, which read back right once it serves as the only copy.
TEST_P(Rebuild, ReplacedMemberEndsWithItsContentWhileWritesGoOn) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t rows = raid_row_count(g), d = static_cast<std::uint64_t>(raid_data_columns(g));
  auto shadow = pattern(raid_usable_blocks(g), 1);
  for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
    ASSERT_EQ(rig.write(b, std::span(shadow).subspan(b * kBlock, 64 * kBlock)), kStatusSuccess);
  }
  const auto before = member_image(rig, kReplaced, rows);
  replace_member(rig, kReplaced, 0, rows, 0);

  // Writes at both ends of the group, while the cursor runs between them.
  std::vector<bool> written(rows, false);
  for (const std::uint64_t row : {std::uint64_t{1}, rows / 2, rows - 2}) {
    const auto update = pattern(2 * d, static_cast<std::uint32_t>(row));
    ASSERT_EQ(rig.write(row * d, update), kStatusSuccess) << "row " << row;
    std::copy(update.begin(), update.end(), shadow.begin() + static_cast<std::ptrdiff_t>(row * d * kBlock));
    written[row] = written[row + 1] = true;
  }
  ASSERT_TRUE(rebuild_complete(rig));
  EXPECT_EQ(rig.page().progress_end, rows * 8);
  EXPECT_EQ(rig.page().rebuild_slot_count, 1);
  EXPECT_EQ(rig.page().rebuild_slots[0], rig.member_instance(kReplaced));
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (!written[row]) {
      EXPECT_EQ(rig.member_block(kReplaced, row), before[row]) << "row " << row;
    }
  }

  // The host answers: the member is online, and another one goes missing.
  rig.set_member_state(kReplaced, kOnline);
  rig.set_member_state(0, kMissing);
  std::vector<std::uint8_t> out;
  for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
    ASSERT_EQ(rig.read(b, 64, out), kStatusSuccess);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), shadow.begin() + static_cast<std::ptrdiff_t>(b * kBlock)))
        << "blocks from " << b;
  }
  // Nothing in progress once no member rebuilds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rig.page().progress_dg != -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rig.page().progress_dg, -1);
}

// Kernels relaunched in the middle go on from the position the host took from
// the page: the rows below it are not rebuilt again.
TEST_P(Rebuild, RelaunchResumesFromThePublishedPosition) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t rows = raid_row_count(g);
  const auto shadow = pattern(raid_usable_blocks(g), 2);
  for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
    ASSERT_EQ(rig.write(b, std::span(shadow).subspan(b * kBlock, 64 * kBlock)), kStatusSuccess);
  }
  const auto before = member_image(rig, kReplaced, rows);
  replace_member(rig, kReplaced, 0, rows, 0);
  ASSERT_TRUE(wait_progress(rig, [](std::uint64_t pos, std::uint64_t) { return pos >= 16 * 8; }));
  rig.stop_kernels();
  const std::uint64_t published = rig.page().progress_pos;
  ASSERT_EQ(published % 8, 0u);
  ASSERT_LT(published / 8, rows);
  // A marker below the position shows which rows the relaunched rebuild writes.
  const std::vector<std::uint8_t> marker(kBlock, 0xA5);
  for (std::uint64_t row = 0; row < published / 8; ++row) {
    rig.controller(kReplaced).image().write(row * kBlock, marker.data(), kBlock);
  }
  rig.page().rebuild_pos[rig.member_instance(kReplaced)] = static_cast<std::int64_t>(published);
  rig.launch_kernels();
  ASSERT_TRUE(rebuild_complete(rig));
  for (std::uint64_t row = 0; row < rows; ++row) {
    EXPECT_EQ(rig.member_block(kReplaced, row), row < published / 8 ? marker : before[row]) << "row " << row;
  }
}

// A group in init (or resync) state gets parity matching its data from the
// synchronisation position on: with as many members missing as the parity
// covers, every block reads back as it was.
TEST_P(Rebuild, SynchronisationMakesParityConsistentOverTheGroup) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t rows = raid_row_count(g);
  rig.stop_kernels();
  for (int m = 0; m < g.members; ++m) {  // members holding unrelated content
    const auto noise = pattern(rows, 10 + static_cast<std::uint32_t>(m));
    rig.controller(m).image().write(0, noise.data(), noise.size());
  }
  rig.slot().state = 7;  // init
  rig.slot().sync_pos = 0;
  rig.launch_kernels();
  ASSERT_TRUE(rebuild_complete(rig));
  EXPECT_EQ(rig.page().progress_end, rows * 8);
  EXPECT_EQ(rig.page().rebuild_slot_count, 0);
  const auto read_all = [&] {
    std::vector<std::uint8_t> all, out;
    for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
      EXPECT_EQ(rig.read(b, 64, out), kStatusSuccess) << "blocks from " << b;
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  const auto data = read_all();  // straight from the data columns
  rig.stop_kernels();  // the host answers: the group is optimal
  rig.slot().state = 2;
  rig.slot().sync_pos = ~0ull;
  const int parity = GetParam().mode == kRaid6 ? 2 : 1;
  for (int m = 0; m < parity; ++m) rig.set_member_state(m, kMissing);
  rig.launch_kernels();
  EXPECT_TRUE(read_all() == data);
}

// Zero initialisation writes zeros over every member from the synchronisation
// position on, and leaves the rows below as they were.
TEST_P(Rebuild, ZeroInitialisationZeroesEveryMemberFromThePosition) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t rows = raid_row_count(g), from_row = 4;
  rig.stop_kernels();
  std::vector<std::vector<std::uint8_t>> noise;
  for (int m = 0; m < g.members; ++m) {
    noise.push_back(pattern(rows, 20 + static_cast<std::uint32_t>(m)));
    rig.controller(m).image().write(0, noise.back().data(), noise.back().size());
  }
  rig.slot().state = 7;  // init
  rig.slot().zero_init = 1;
  rig.slot().sync_pos = from_row * 8;
  rig.launch_kernels();
  ASSERT_TRUE(rebuild_complete(rig));
  const std::vector<std::uint8_t> zero(kBlock, 0);
  for (int m = 0; m < g.members; ++m) {
    for (std::uint64_t row = 0; row < rows; ++row) {
      const auto held = rig.member_block(m, row);
      if (row < from_row) {
        EXPECT_TRUE(std::equal(held.begin(), held.end(), noise[m].begin() + static_cast<std::ptrdiff_t>(row * kBlock)))
            << "member " << m << " row " << row;
      } else {
        EXPECT_EQ(held, zero) << "member " << m << " row " << row;
      }
    }
  }
}

// At the lowest rebuild speed, under foreground writes that never stop, the
// rebuild still comes to its end.
TEST_P(Rebuild, LowestSpeedStillFinishesUnderLoad) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t rows = raid_row_count(g), d = static_cast<std::uint64_t>(raid_data_columns(g));
  rig.stop_kernels();
  rig.slot().rebuild_speed = 1;
  replace_member(rig, kReplaced, 0, rows, 0);
  const auto data = pattern(d, 3);
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::uint64_t i = 0; !done && std::chrono::steady_clock::now() < deadline; ++i) {
    ASSERT_EQ(rig.write((i * 7 % rows) * d, data), kStatusSuccess);
    done = rig.page().progress_dg == DataPathRig::kDg && rig.page().progress_pos == rows * 8;
  }
  EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(ParityModes, Rebuild,
                         ::testing::Values(Geometry{kRaid5, 4}, Geometry{kRaid6, 5}),
                         [](const auto& info) {
                           return std::string(info.param.mode == kRaid5 ? "Raid5" : "Raid6") + "x" +
                                  std::to_string(info.param.members);
                         });

}  // namespace
}  // namespace rig
