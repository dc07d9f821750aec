// Background work on the rig, in every redundant mode: the rebuild of a replaced
// member with foreground writes while it runs, its published progress and its
// resumption after a relaunch; initialisation and zeroing; consistency checks
// with their events and the hand-over of the event list.
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/tests/data_path_rig.h"

namespace rig {
namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint64_t kMemberBytes = 1ull << 20;  // 256 member blocks: a short rebuild
constexpr int kReplaced = 2;

std::vector<std::uint8_t> pattern(std::uint64_t blocks, std::uint32_t seed) {
  std::vector<std::uint8_t> data(blocks * kBlock);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

void fill_group(DataPathRig& rig, const RaidGeometry& g, std::uint32_t seed) {
  const auto data = pattern(raid_usable_blocks(g), seed);
  for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
    ASSERT_EQ(rig.write(b, std::span(data).subspan(b * kBlock, 64 * kBlock)), kStatusSuccess);
  }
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
  rig.set_member_state(member, kPdStateRebuild, position);
  rig.launch_kernels();
}

template <class Ready>
bool wait_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Waits until the page shows the rig's group with the progress `done` tells.
template <class Done>
bool wait_progress(DataPathRig& rig, Done done) {
  return wait_until([&] {
    const IPCPage& page = rig.page();
    const std::uint64_t pos = ipc_load(page.progress_pos);
    const std::uint64_t end = ipc_load(page.progress_end);
    const std::int16_t dg = ipc_load(page.progress_dg);
    return dg == DataPathRig::kDg && done(pos, end);
  });
}

bool rebuild_complete(DataPathRig& rig) {
  return wait_progress(rig, [](std::uint64_t pos, std::uint64_t end) { return end != 0 && pos == end; });
}

struct Geometry {
  RaidMode mode;
  int members;
};

std::string geometry_name(const Geometry& g) {
  const char* names[] = {"", "Raid0", "Raid1", "Raid10", "Raid5", "Raid6"};
  return std::string(names[g.mode]) + "x" + std::to_string(g.members);
}

// Blocks of each member the group uses: rows, both halves for RAID10.
std::uint64_t member_blocks(const RaidGeometry& g) {
  return g.mode == kRaid10 ? 2 * raid_row_count(g) : raid_row_count(g);
}

// The row a member block belongs to.
std::uint64_t row_of(const RaidGeometry& g, std::uint64_t member_block) {
  return member_block % raid_row_count(g);
}

// How many members, from member 0 on, the group can lose and keep its data.
int redundancy(const RaidGeometry& g) {
  switch (g.mode) {
    case kRaid1: return g.members - 1;
    case kRaid10: return g.members / 2;
    default: return raid_parity_count(g.mode);
  }
}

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
  const std::uint64_t blocks = member_blocks(g);
  const auto before = member_image(rig, kReplaced, blocks);
  replace_member(rig, kReplaced, 0, blocks, 0);

  // Writes at both ends of the group, while the cursor runs between them.
  std::vector<bool> written(rows, false);
  for (const std::uint64_t row : {std::uint64_t{1}, rows / 2, rows - 2}) {
    const auto update = pattern(2 * d, static_cast<std::uint32_t>(row));
    ASSERT_EQ(rig.write(row * d, update), kStatusSuccess) << "row " << row;
    std::copy(update.begin(), update.end(), shadow.begin() + static_cast<std::ptrdiff_t>(row * d * kBlock));
    written[row] = written[row + 1] = true;
  }
  ASSERT_TRUE(rebuild_complete(rig));
  EXPECT_EQ(ipc_load(rig.page().progress_end), blocks * 8);
  EXPECT_EQ(ipc_load(rig.page().rebuild_slot_count), 1);
  EXPECT_EQ(ipc_load(rig.page().rebuild_slots[0]), rig.member_instance(kReplaced));
  for (std::uint64_t b = 0; b < blocks; ++b) {
    if (!written[row_of(g, b)]) {
      EXPECT_EQ(rig.member_block(kReplaced, b), before[b]) << "member block " << b;
    }
  }

  // The host answers: the member is online, and another one goes missing.
  rig.set_member_state(kReplaced, kPdStateOnline);
  rig.set_member_state(0, kPdStateMissing);
  std::vector<std::uint8_t> out;
  for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
    ASSERT_EQ(rig.read(b, 64, out), kStatusSuccess);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), shadow.begin() + static_cast<std::ptrdiff_t>(b * kBlock)))
        << "blocks from " << b;
  }
  // Nothing in progress once no member rebuilds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ipc_load(rig.page().progress_dg) != -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ipc_load(rig.page().progress_dg), -1);
}

// Kernels relaunched in the middle go on from the position the host took from
// the page: the blocks below it are not rebuilt again.
TEST_P(Rebuild, RelaunchResumesFromThePublishedPosition) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t blocks = member_blocks(g);
  const auto shadow = pattern(raid_usable_blocks(g), 2);
  for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
    ASSERT_EQ(rig.write(b, std::span(shadow).subspan(b * kBlock, 64 * kBlock)), kStatusSuccess);
  }
  const auto before = member_image(rig, kReplaced, blocks);
  // The rebuild's writes wait from the middle on, so the stop lands mid-rebuild
  // however the threads are scheduled.
  sim::NvmeController& replaced = rig.controller(kReplaced);
  const std::uint64_t held = blocks / 2, sectors = kBlock / replaced.block_size();
  replaced.hold_writes_from(held * sectors);
  replace_member(rig, kReplaced, 0, blocks, 0);
  ASSERT_TRUE(wait_until([&] { return replaced.held_commands() > 0; }));
  rig.stop_kernels();
  replaced.release_writes();
  const std::uint64_t published = ipc_load(rig.page().progress_pos);
  ASSERT_EQ(published % 8, 0u);
  ASSERT_GT(published, 0u);
  ASSERT_LE(published / 8, held);
  // A marker below the position shows which blocks the relaunched rebuild writes.
  const std::vector<std::uint8_t> marker(kBlock, 0xA5);
  for (std::uint64_t b = 0; b < published / 8; ++b) {
    rig.controller(kReplaced).image().write(b * kBlock, marker.data(), kBlock);
  }
  rig.page().rebuild_pos[rig.member_instance(kReplaced)] = static_cast<std::int64_t>(published);
  rig.launch_kernels();
  ASSERT_TRUE(rebuild_complete(rig));
  for (std::uint64_t b = 0; b < blocks; ++b) {
    EXPECT_EQ(rig.member_block(kReplaced, b), b < published / 8 ? marker : before[b]) << "member block " << b;
  }
}

// A group in init (or resync) state gets redundancy matching its data from the
// synchronisation position on: with as many members missing as the redundancy
// covers, every block reads back as it was.
TEST_P(Rebuild, SynchronisationMakesParityConsistentOverTheGroup) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t rows = raid_row_count(g);
  rig.stop_kernels();
  for (int m = 0; m < g.members; ++m) {  // members holding unrelated content
    const auto noise = pattern(member_blocks(g), 10 + static_cast<std::uint32_t>(m));
    rig.controller(m).image().write(0, noise.data(), noise.size());
  }
  rig.slot().state = 7;  // init
  rig.slot().sync_pos = 0;
  rig.launch_kernels();
  // Writes at both ends while the synchronisation runs.
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  const auto update = pattern(d, 11);
  for (const std::uint64_t row : {std::uint64_t{1}, rows - 2}) ASSERT_EQ(rig.write(row * d, update), kStatusSuccess);
  ASSERT_TRUE(rebuild_complete(rig));
  EXPECT_EQ(ipc_load(rig.page().progress_end), rows * 8);
  EXPECT_EQ(ipc_load(rig.page().rebuild_slot_count), 0);
  const auto read_all = [&] {
    std::vector<std::uint8_t> all, out;
    for (std::uint64_t b = 0; b < raid_usable_blocks(g); b += 64) {
      EXPECT_EQ(rig.read(b, 64, out), kStatusSuccess) << "blocks from " << b;
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  const auto data = read_all();  // straight from the data columns
  for (const std::uint64_t row : {std::uint64_t{1}, rows - 2}) {
    EXPECT_TRUE(std::equal(update.begin(), update.end(), data.begin() + static_cast<std::ptrdiff_t>(row * d * kBlock)))
        << "row " << row;
  }
  rig.stop_kernels();  // the host answers: the group is optimal
  rig.slot().state = 2;
  rig.slot().sync_pos = ~0ull;
  for (int m = 0; m < redundancy(g); ++m) rig.set_member_state(m, kPdStateMissing);
  rig.launch_kernels();
  EXPECT_TRUE(read_all() == data);
}

// Zero initialisation writes zeros over every member from the synchronisation
// position on, and leaves the blocks below as they were.
TEST_P(Rebuild, ZeroInitialisationZeroesEveryMemberFromThePosition) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t blocks = member_blocks(g), from_block = 4;
  rig.stop_kernels();
  std::vector<std::vector<std::uint8_t>> noise;
  for (int m = 0; m < g.members; ++m) {
    noise.push_back(pattern(blocks, 20 + static_cast<std::uint32_t>(m)));
    rig.controller(m).image().write(0, noise.back().data(), noise.back().size());
  }
  rig.slot().state = 7;  // init
  rig.slot().zero_init = 1;
  rig.slot().sync_pos = from_block * 8;
  rig.launch_kernels();
  ASSERT_TRUE(rebuild_complete(rig));
  EXPECT_EQ(ipc_load(rig.page().progress_end), blocks * 8);
  const std::vector<std::uint8_t> zero(kBlock, 0);
  for (int m = 0; m < g.members; ++m) {
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const auto held = rig.member_block(m, b);
      if (b < from_block) {
        EXPECT_TRUE(std::equal(held.begin(), held.end(), noise[m].begin() + static_cast<std::ptrdiff_t>(b * kBlock)))
            << "member " << m << " block " << b;
      } else {
        EXPECT_EQ(held, zero) << "member " << m << " block " << b;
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
  replace_member(rig, kReplaced, 0, member_blocks(g), 0);
  const auto data = pattern(d, 3);
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::uint64_t i = 0; !done && std::chrono::steady_clock::now() < deadline; ++i) {
    ASSERT_EQ(rig.write((i * 7 % rows) * d, data), kStatusSuccess);
    done = ipc_load(rig.page().progress_dg) == DataPathRig::kDg &&
           ipc_load(rig.page().progress_pos) == member_blocks(g) * 8;
  }
  EXPECT_TRUE(done);
}

// With the members it would rebuild from gone, a rebuild writes nothing and
// stays at its position, trying again until the host answers.
TEST_P(Rebuild, RebuildBeyondTheRedundancyWritesNothing) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  fill_group(rig, g, 8);
  for (int m = 0; m < redundancy(g); ++m) rig.set_member_state(m, kPdStateMissing);
  replace_member(rig, kReplaced, 0, member_blocks(g), 0);
  // The rebuild was tried: its progress is published as its first rows start.
  ASSERT_TRUE(wait_until([&] {
    const IPCPage& page = rig.page();
    return ipc_load(page.progress_dg) == DataPathRig::kDg &&
           ipc_load(page.progress_end) == member_blocks(g) * 8;
  }));
  const std::vector<std::uint8_t> zero(kBlock, 0);
  for (std::uint64_t b = 0; b < member_blocks(g); ++b) {
    ASSERT_EQ(rig.member_block(kReplaced, b), zero) << "member block " << b;
  }
  EXPECT_EQ(ipc_load(rig.page().progress_pos), 0u);
}

// ---- Consistency checks.
constexpr std::uint8_t kStopOnError = 1, kAutoFix = 2;
constexpr std::uint64_t kFound = 1ull << 56, kRepaired = 2ull << 56;
constexpr int kCorrupted = 1;  // never the first copy, which a mirror repair copies from

// The member block of member kCorrupted that holds `row`; for RAID10 its mirror half.
std::uint64_t corrupt_block_of(const RaidGeometry& g, std::uint64_t row) {
  return g.mode == kRaid10 ? raid_row_count(g) + row : row;
}

// Where the check reports that block: the row for parity, the group block for mirrors.
std::uint64_t event_position(const RaidGeometry& g, std::uint64_t row) {
  return g.mode == kRaid10 ? row * g.members + (g.members - 1 - kCorrupted) : row;
}

// Waits until the check has handed events over.
void wait_events_pending(DataPathRig& rig) {
  wait_until([&] { return ipc_load(rig.page().cc_events_pending) != 0; });
}

void start_check(DataPathRig& rig, std::uint8_t policy, std::uint64_t from_row = 0) {
  rig.stop_kernels();
  rig.slot().cc_policy = policy;
  rig.slot().sync_pos = from_row * 8;
  ipc_store(rig.page().progress_dg, std::int16_t{-1});  // as the host leaves it after the kernels exited
  rig.launch_kernels();
}

// Runs the check to its end as the host would, taking the events as they come.
std::vector<std::uint64_t> check_to_end(DataPathRig& rig) {
  std::vector<std::uint64_t> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const IPCPage& page = rig.page();
    const bool done = ipc_load(page.progress_dg) == DataPathRig::kDg &&
                      ipc_load(page.progress_end) != 0 &&
                      ipc_load(page.progress_pos) == ipc_load(page.progress_end);
    const auto batch = rig.take_check_events();  // after the look: the last row's events came before its end
    events.insert(events.end(), batch.begin(), batch.end());
    if (done) return events;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ADD_FAILURE() << "the check did not end";
  return events;
}


void corrupt(DataPathRig& rig, const RaidGeometry& g, std::uint64_t row) {
  const std::vector<std::uint8_t> junk(kBlock, 0x5A);
  rig.controller(kCorrupted).image().write(corrupt_block_of(g, row) * kBlock, junk.data(), kBlock);
}

// One corrupted block is found at its position: reported and left alone under
// stop-on-error, repaired under auto-fix, after which the group checks clean.
// A check started past it does not see it.
TEST_P(Rebuild, CheckFindsTheCorruptBlockAndAutoFixRepairsIt) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t row = 5, block = corrupt_block_of(g, row);
  fill_group(rig, g, 4);
  rig.stop_kernels();
  const auto original = rig.member_block(kCorrupted, block);
  corrupt(rig, g, row);
  const auto corrupted = rig.member_block(kCorrupted, block);

  start_check(rig, kStopOnError);
  EXPECT_EQ(check_to_end(rig), std::vector<std::uint64_t>{kFound | event_position(g, row)});
  EXPECT_EQ(ipc_load(rig.page().progress_end), raid_row_count(g) * 8);
  EXPECT_EQ(rig.member_block(kCorrupted, block), corrupted);

  start_check(rig, kStopOnError, row + 1);
  EXPECT_TRUE(check_to_end(rig).empty());

  start_check(rig, kAutoFix);
  EXPECT_EQ(check_to_end(rig), std::vector<std::uint64_t>{kRepaired | event_position(g, row)});
  if (raid_parity_count(g.mode) == 0) {
    EXPECT_EQ(rig.member_block(kCorrupted, block), original);
  }
  start_check(rig, kStopOnError);
  EXPECT_TRUE(check_to_end(rig).empty());
}

// The check appends no event while the host holds the list: it waits after the
// rows that held the first inconsistency until the list is cleared. Writes while
// it waits stay consistent and read back.
TEST_P(Rebuild, CheckWaitsForTheHostToTakeItsEvents) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  const std::uint64_t first = 3, second = raid_row_count(g) - 8;
  const std::uint64_t d = static_cast<std::uint64_t>(raid_data_columns(g));
  fill_group(rig, g, 5);
  rig.stop_kernels();
  corrupt(rig, g, first);
  corrupt(rig, g, second);
  start_check(rig, kStopOnError);

  wait_events_pending(rig);
  const auto update = pattern(2 * d, 6);
  const std::uint64_t last_row = raid_row_count(g) - 2;
  ASSERT_EQ(rig.write(0, update), kStatusSuccess);
  ASSERT_EQ(rig.write(last_row * d, update), kStatusSuccess);
  // Past the rows that held the first, it stops short of the second.
  ASSERT_TRUE(wait_progress(rig, [&](std::uint64_t pos, std::uint64_t) { return pos > first * 8; }));
  EXPECT_LE(ipc_load(rig.page().progress_pos), second * 8);
  EXPECT_EQ(rig.take_check_events(), std::vector<std::uint64_t>{kFound | event_position(g, first)});
  EXPECT_EQ(check_to_end(rig), std::vector<std::uint64_t>{kFound | event_position(g, second)});

  std::vector<std::uint8_t> out;
  for (const std::uint64_t at : {std::uint64_t{0}, last_row * d}) {
    ASSERT_EQ(rig.read(at, static_cast<std::uint32_t>(2 * d), out), kStatusSuccess);
    EXPECT_EQ(out, update) << "block " << at;
  }
}

// Events of a check the host stopped before taking them are not handed over by
// the next check as its own.
TEST_P(Rebuild, StoppedCheckLeavesNoEventsForTheNext) {
  DataPathRig rig(options());
  const RaidGeometry g = geometry(rig);
  fill_group(rig, g, 9);
  rig.stop_kernels();
  corrupt(rig, g, 3);
  start_check(rig, kStopOnError);
  wait_events_pending(rig);
  ASSERT_NE(rig.page().cc_events_pending, 0);
  start_check(rig, 0);  // the host stops the check
  start_check(rig, kStopOnError, 4);
  EXPECT_TRUE(check_to_end(rig).empty());
}

// A RAID6 group with one member missing still checks its rows by the parity it
// has left, whichever role the missing member plays in the row.
TEST(Raid6Check, PartlyDegradedGroupIsCheckedByTheParityLeft) {
  DataPathRig rig({.mode = kRaid6, .members = 5, .member_bytes = kMemberBytes});
  const RaidGeometry g{kRaid6, 5, rig.total_blocks()};
  fill_group(rig, g, 10);
  rig.set_member_state(g.members - 1, kPdStateMissing);
  rig.stop_kernels();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t row = 5; row < 5 + static_cast<std::uint64_t>(g.members); ++row) {
    corrupt(rig, g, row);
    expected.push_back(kRepaired | row);
  }
  start_check(rig, kAutoFix);
  EXPECT_EQ(check_to_end(rig), expected);
  start_check(rig, kStopOnError);
  EXPECT_TRUE(check_to_end(rig).empty());
}

INSTANTIATE_TEST_SUITE_P(RedundantModes, Rebuild,
                         ::testing::Values(Geometry{kRaid5, 4}, Geometry{kRaid6, 5}, Geometry{kRaid1, 3},
                                           Geometry{kRaid10, 4}),
                         [](const auto& info) { return geometry_name(info.param); });

}  // namespace
}  // namespace rig
