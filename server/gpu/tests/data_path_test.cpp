// The data path's single behaviours on the rig: refused commands, member
// failures and their reports, rebuilding members, flush and deallocation,
// heartbeats, the stop flag and the fatal-error record.
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/gpu/gpu.h"
#include "server/gpu/control_page.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/tests/data_path_rig.h"

namespace rig {
namespace {

constexpr std::uint32_t kBlock = 4096;

std::vector<std::uint8_t> pattern(std::uint32_t blocks, std::uint32_t seed) {
  std::vector<std::uint8_t> data(blocks * kBlock);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

// Waits until the module has put a command on the member's queues, where a
// lost member leaves it in flight.
bool queued_on(DataPathRig& rig, int member) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rig.member_commands_queued(member) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(DataPath, RefusedCommandsCompleteWithTheirStatus) {
  DataPathRig rig({.mode = kRaid5, .members = 3});
  const auto data = pattern(1, 1);
  struct Case {
    const char* what;
    NvmeCommand cmd;
    std::uint32_t pages;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"unknown opcode", io_command(0x7F, 0, 1), 1, kStatusInvalidOpcode},
      {"longer than 1 MiB", io_command(kNvmeRead, 0, 257), 257, kStatusInvalidField},
      {"past the end", io_command(kNvmeWrite, rig.total_blocks() - 1, 2), 2, kStatusLbaOutOfRange},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload(c.pages * kBlock, 0);
    EXPECT_EQ(rig.run(c.cmd, c.pages, payload.data(), 1, nullptr), c.status) << c.what;
  }
  // Buffers outside the driver's DMA pools, or not page-aligned, never reach a member.
  for (const std::uint64_t prp : {std::uint64_t{0x1000}, std::uint64_t{0x1008}}) {
    NvmeCommand cmd = io_command(kNvmeRead, 0, 1);
    cmd.prp1 = prp;
    EXPECT_EQ(rig.run_raw(cmd), kStatusPrpOffsetInvalid) << prp;
  }
  std::vector<std::uint8_t> out;
  EXPECT_EQ(rig.write(0, data), kStatusSuccess);
  EXPECT_EQ(rig.read(0, 1, out), kStatusSuccess);
  EXPECT_EQ(out, data);
}

TEST(DataPath, ReadOnlyGroupRefusesWritesAndDeallocation) {
  DataPathRig rig({.mode = kRaid1, .members = 2, .read_only = 1});
  const auto data = pattern(2, 2);
  EXPECT_EQ(rig.write(4, data), kStatusWriteProtected);
  EXPECT_EQ(rig.deallocate(0, 8), kStatusWriteProtected);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(rig.read(4, 2, out), kStatusSuccess);
  EXPECT_EQ(out, std::vector<std::uint8_t>(2 * kBlock, 0));
  EXPECT_EQ(rig.flush(), kStatusSuccess);
}

// A member whose commands fail is reported failed and counted; the group keeps
// serving from the others.
TEST(DataPath, FailingMemberIsReportedAndTheGroupServesWithoutIt) {
  struct Case {
    const char* knob;  // the member command that fails
    RaidMode mode;
  };
  for (const Case& c : {Case{"io:02", kRaid5}, Case{"io:01", kRaid6}, Case{"io:02", kRaid1}}) {
    SCOPED_TRACE(c.knob);
    DataPathRig rig({.mode = c.mode, .members = 4 - (c.mode == kRaid1 ? 2 : 0)});
    const auto data = pattern(12, 3);
    ASSERT_EQ(rig.write(0, data), kStatusSuccess);
    rig.controller(1).faults().fail_nth(c.knob, 1, kStatusInternalError, 1000);
    const auto update = pattern(12, 4);
    ASSERT_EQ(rig.write(0, update), kStatusSuccess);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(rig.read(0, 12, out), kStatusSuccess);
    EXPECT_EQ(out, update);
    EXPECT_EQ(ipc_load(rig.page().pd_slot_state[rig.member_instance(1)]), kPdStateFailed);
    EXPECT_GT(ipc_load(rig.page().dma_error_counts[rig.member_instance(1)]), 0);
    EXPECT_EQ(ipc_load(rig.page().pd_slot_state[rig.member_instance(0)]), kPdStateOnline);
  }
}

// A rebuilding member serves the rows below its rebuild position only: what it
// holds above it (not yet rebuilt) never reaches a read.
TEST(DataPath, RebuildingMemberIsUsedBelowItsPositionOnly) {
  DataPathRig rig({.mode = kRaid5, .members = 4});
  const auto data = pattern(60, 5);  // rows 0 to 19
  ASSERT_EQ(rig.write(0, data), kStatusSuccess);
  const std::uint64_t rebuilt_rows = 8;
  rig.stop_kernels();
  const std::vector<std::uint8_t> garbage(kBlock, 0xEE);
  for (std::uint64_t row = rebuilt_rows; row < 20; ++row) {  // what a member not yet rebuilt holds
    rig.controller(2).image().write(row * kBlock, garbage.data(), kBlock);
  }
  rig.set_member_state(2, kPdStateRebuild, static_cast<std::int64_t>(rebuilt_rows * 8));
  rig.launch_kernels();
  std::vector<std::uint8_t> out;
  ASSERT_EQ(rig.read(0, 60, out), kStatusSuccess);
  EXPECT_EQ(out, data);
  const auto update = pattern(60, 6);
  ASSERT_EQ(rig.write(0, update), kStatusSuccess);
  ASSERT_EQ(rig.read(0, 60, out), kStatusSuccess);
  EXPECT_EQ(out, update);
}

TEST(DataPath, FlushSurvivesAMemberThatFailsIt) {
  DataPathRig rig({.mode = kRaid6, .members = 5});
  EXPECT_EQ(rig.flush(), kStatusSuccess);
  rig.controller(3).faults().fail_nth("io:00", 1, kStatusInternalError, 10);
  EXPECT_EQ(rig.flush(), kStatusSuccess);
  EXPECT_EQ(ipc_load(rig.page().pd_slot_state[rig.member_instance(3)]), kPdStateFailed);
  EXPECT_EQ(rig.flush(2), kStatusSuccess);  // served without it
}

// Whole rows are deallocated on every member (reading as zeros, parity still
// true); blocks of partly covered rows keep their data.
TEST(DataPath, DeallocationCoversWholeRowsOnly) {
  DataPathRig rig({.mode = kRaid5, .members = 4});
  const auto data = pattern(30, 7);  // rows 0 to 9
  ASSERT_EQ(rig.write(0, data), kStatusSuccess);
  ASSERT_EQ(rig.deallocate(4, 20), kStatusSuccess);  // rows 2 to 7 whole, 1 in part
  std::vector<std::uint8_t> out;
  ASSERT_EQ(rig.read(0, 30, out), kStatusSuccess);
  for (std::uint32_t b = 0; b < 30; ++b) {
    const bool whole_row = b >= 6 && b < 24;
    const std::vector<std::uint8_t> expected =
        whole_row ? std::vector<std::uint8_t>(kBlock, 0)
                  : std::vector<std::uint8_t>(data.begin() + b * kBlock, data.begin() + (b + 1) * kBlock);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + b * kBlock, out.begin() + (b + 1) * kBlock), expected)
        << "block " << b;
  }
  rig.set_member_state(0, kPdStateMissing);  // parity of the deallocated rows still rebuilds the lost member
  ASSERT_EQ(rig.read(0, 30, out), kStatusSuccess);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 6 * kBlock, out.begin() + 24 * kBlock),
            std::vector<std::uint8_t>(18 * kBlock, 0));
}

TEST(DataPath, MediaMembersKeepDataOnDeallocation) {
  DataPathRig rig({.mode = kRaid1, .members = 2, .media = 1});
  const auto data = pattern(4, 8);
  ASSERT_EQ(rig.write(0, data), kStatusSuccess);
  ASSERT_EQ(rig.deallocate(0, 4), kStatusSuccess);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(rig.read(0, 4, out), kStatusSuccess);
  EXPECT_EQ(out, data);
}

TEST(DataPath, EveryWarpClearsItsHeartbeat) {
  DataPathRig rig({.mode = kRaid0, .members = 2});
  const auto all_clear = [&] {
    for (std::uint32_t i = 0; i < 12 * rig.page().primary_block_count; ++i) {
      if (dv_load_volatile(&rig.page().primary_heartbeats[i]) != 0) return false;
    }
    for (int i = 0; i < kIpcSecondaryHeartbeats; ++i) {
      if (dv_load_volatile(&rig.page().secondary_heartbeats[i]) != 0) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!all_clear() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(all_clear());
}

TEST(DataPath, KernelsLeaveOnTheStopFlagAndResumeTheCommandsAfterwards) {
  DataPathRig rig({.mode = kRaid10, .members = 4});
  const auto data = pattern(16, 9);
  Pending p = rig.submit_write(0, data, 1);
  ipc_store(rig.page().gpu_halted, std::uint8_t{1});
  EXPECT_TRUE(rig.kernels_ended());
  rig.page().gpu_halted = 0;
  rig.launch_kernels();
  EXPECT_EQ(rig.wait(p), kStatusSuccess);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(rig.read(0, 16, out), kStatusSuccess);
  EXPECT_EQ(out, data);
  EXPECT_EQ(rig.stray_completions(), 0u);
}

// A member op in flight when the member's queues are rebuilt between launches
// is submitted again on the new queue; the command completes once, with the
// data on both copies.
TEST(DataPath, OpsOnARebuiltMemberQueueAreResubmittedAfterTheRelaunch) {
  DataPathRig rig({.mode = kRaid1, .members = 2});
  rig.lose_member(1);  // takes commands and never answers
  const auto data = pattern(3, 10);
  Pending p = rig.submit_write(7, data, 1);
  ASSERT_TRUE(queued_on(rig, 1));
  rig.stop_kernels();
  rig.reset_member(1);
  rig.launch_kernels();
  EXPECT_EQ(rig.wait(p), kStatusSuccess);
  EXPECT_EQ(rig.stray_completions(), 0u);
  for (std::uint64_t b = 0; b < 3; ++b) {
    EXPECT_EQ(rig.member_block(1, 7 + b),
              std::vector<std::uint8_t>(data.begin() + b * kBlock, data.begin() + (b + 1) * kBlock));
  }
  EXPECT_EQ(ipc_load(rig.page().pd_slot_state[rig.member_instance(1)]), kPdStateOnline);
}

// Commands that together need many times the GPU pool's pages still complete:
// jobs give their pages back as they finish.
TEST(DataPath, WritesNeedingMorePagesThanThePoolHasComplete) {
  DataPathRig rig({.mode = kRaid6, .members = 6, .cpu_queues = 4, .gpu_pool_pages = 24});
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<Pending> pending;
  for (int i = 0; i < 4; ++i) {  // 64 rows each, two parity pages a row
    data.push_back(pattern(256, 20 + i));
    pending.push_back(rig.submit_write(256u * i, data.back(), 1 + i));
  }
  for (auto& p : pending) EXPECT_EQ(rig.wait(p), kStatusSuccess);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(rig.read(256, 256, out), kStatusSuccess);
  EXPECT_EQ(out, data[1]);
}

// A command still in flight when its group's slot turns inactive ends with
// Namespace Not Ready once its member ops are over (here: timed out). The
// timeout is cut short only once the slot is inactive: a slow run must not
// see the ops time out, and the write fail, while the group is still served.
TEST(DataPath, CommandsOfAGroupNoLongerServedCompleteAsNotReady) {
  DataPathRig rig({.mode = kRaid1, .members = 2, .member_timeout_ms = 600'000});
  rig.lose_member(1);
  Pending p = rig.submit_write(0, pattern(2, 11), 1);
  ASSERT_TRUE(queued_on(rig, 1));
  rig.stop_kernels();
  rig.slot().member_count = 0;
  rig.set_member_timeout_ms(200);
  rig.launch_kernels();
  EXPECT_EQ(rig.wait(p), kStatusNamespaceNotReady);
  EXPECT_EQ(rig.stray_completions(), 0u);
}

// A fatal error inside the kernels sets the error flag, leaves one printf
// record naming it, and ends the kernels.
TEST(DataPath, FatalErrorSetsTheFlagAndWritesAPrintfRecord) {
  DataPathRig rig({.mode = kRaid5, .members = 3});
  sim::gpu().inject_kernel_fault(710);
  EXPECT_TRUE(rig.kernels_ended());
  sim::gpu().inject_kernel_fault(0);
  EXPECT_EQ(rig.page().gpu_error, 710);
  const auto ring = rig.printf_ring(512);
  EXPECT_EQ(ring[0] | ring[1] << 8, kPrintfRecordMarker);
  const std::uint32_t text = (ring[2] | ring[3] << 8) + 8;
  ASSERT_LT(text, kPrintfRecordBytes);
  EXPECT_STREQ(reinterpret_cast<const char*>(&ring[text]), "GPU module fault %d (%d)");
  std::uint32_t size = 0;
  std::int64_t value = 0;
  std::memcpy(&size, &ring[8], 4);
  std::memcpy(&value, &ring[16], 8);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(value, 710);
  EXPECT_EQ(ring[256] | ring[257] << 8, 0) << "one record only";
}

}  // namespace
}  // namespace rig
