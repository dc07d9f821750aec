/*
 * Drives gpu_run through whole cycles on the simulated GPU: launch, watch, relaunch, failure and
 * park. A test marks a pending slot active, starts a GpuThreadHarness and kicks it; the harness
 * thread publishes the slot and calls gpu_run, and kick() returns once the relaunch is answered.
 * Results are then read from three places: the shared control page, the module's log in device
 * memory and the captured log lines. Whatever the kernels or a watch tick do later runs beside the
 * test, so those checks poll with eventually().
 */
#include "server/hw/gpu/gpu_run.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/hw/tests/control_page_module.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/tests/gpu_thread_harness.h"

namespace {

using hw_test::GpuThreadHarness;
using hw_test::read_symbol;

class GpuRunTest : public hw_test::GpuHostTest {
 protected:
  void SetUp() override {
    GpuHostTest::SetUp();
    clear_module_log();
  }
  // A fresh GPU with `section`'s facts, a fresh control page, a cleared module log.
  void fresh_gpu(const YAML::Node& section) {
    // The old page goes before the GPU is reset, and its successor is registered on the fresh GPU.
    // The module log is device memory, so it is cleared after the reset.
    page_.reset();
    reset_gpu(section);
    page_ = std::make_unique<hw_test::RegisteredPage>();
    clear_module_log();
  }
  void clear_module_log() {
    const ControlPageModuleLog cleared{};
    ASSERT_EQ(plat::cudaMemcpyToSymbol(control_page_module_log, &cleared, sizeof cleared),
              plat::cudaSuccess);
  }
  // Call this before the kick: the harness publishes the pending slots right before gpu_run, and a
  // launch needs a slot with members.
  void activate_slot(int slot) { page_->page().pending_dg_slots[slot].member_count = 2; }
  // Waits (bounded) until `done` holds; the watch loop works in 500 ms ticks.
  template <class F>
  bool eventually(F done) {
    // 100 sleeps of 50 ms give about 5 s, room for several ticks.
    for (int i = 0; i < 100 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  }
  // The simulated GPU refuses a reset while kernels run.
  bool kernels_stopped() { return sim::gpu().reset(hw_test::default_gpu_section()) == 0; }
  // Copies the log from the device at the time of the call, so later counts need a new call.
  ControlPageModuleLog module_log() { return read_symbol(control_page_module_log); }

  std::unique_ptr<hw_test::RegisteredPage> page_ = std::make_unique<hw_test::RegisteredPage>();
};

TEST_F(GpuRunTest, LaunchesBothGridsAndRelaunchesOnEveryKick) {
  activate_slot(1);
  {
    GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
    gpu_thread.cpu_queues = 16;
    gpu_thread.queues_per_drive = 9;
    gpu_thread.kick();
    ControlPageModuleLog log = module_log();
    EXPECT_EQ(log.attach_runs, 1u);
    EXPECT_EQ(log.page, page_->buffer().device);
    EXPECT_EQ(log.cpu_queues, 16u);
    EXPECT_EQ(log.queues_per_drive, 9u);
    EXPECT_EQ(log.primary_blocks, 3u);  // 8 SMs
    // Each block counts its run when its host thread gets going, in no set order.
    EXPECT_TRUE(eventually([&] { return module_log().secondary_runs == 3; }));
    EXPECT_TRUE(eventually([&] { return module_log().primary_runs == 3; }));
    EXPECT_EQ(ipc_load(page_->page().primary_block_count), 3u);
    EXPECT_EQ(ipc_load(page_->page().current_dg_slots[1].member_count), 2);
    // Index 95 is 32 * 2 + 31, the last warp of the third secondary block; zero means it has
    // answered its heartbeat.
    EXPECT_TRUE(eventually([&] { return ipc_load(page_->page().secondary_heartbeats[95]) == 0; }));

    gpu_thread.kick();
    EXPECT_EQ(module_log().attach_runs, 2u);
    EXPECT_EQ(ipc_load(page_->page().running_version), 2u);
    gpu_thread.stop();
    // The second kick ended the first cycle and the shutdown kick the second, hence two results.
    EXPECT_EQ(gpu_thread.results(), (std::vector<int>{0, 0}));
  }
  EXPECT_EQ(ipc_load(page_->page().progress_dg), -1);
  // The harness thread is joined by now. When this check succeeds it has also reset the simulated
  // GPU, so it comes last.
  EXPECT_TRUE(kernels_stopped());
}

TEST_F(GpuRunTest, KickDuringTheWatchWaitEndsTheCycleWithoutATick) {
  activate_slot(0);
  GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
  gpu_thread.kick();
  // A tick would report this counter; the relaunch clears it again.
  ipc_store(page_->page().dma_error_counts[7], 1);
  // A planted value, so that the -1 expected below shows the run loop wrote the field.
  ipc_store(page_->page().progress_dg, std::int16_t{2});
  gpu_thread.kick();
  EXPECT_EQ(module_log().attach_runs, 2u);
  EXPECT_EQ(ipc_load(page_->page().progress_dg), -1);
  EXPECT_TRUE(log_.starting_with("error PDInst[").empty());
}

// Twice: a new device throttles from the locked clock, not from where the last one ended.
TEST_F(GpuRunTest, TicksReportDmaErrorsAndThrottleTheClock) {
  for (int device = 0; device < 2; ++device) {
    if (device == 1) fresh_gpu(hw_test::default_gpu_section());
    // Captured anew for each device, so the counts start at zero. Declared before the harness, it
    // also outlives the harness thread.
    const hw_test::LogCapture log;
    activate_slot(0);
    GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
    gpu_thread.kick();
    sim::gpu().set_thermal_limit_mhz(1720);
    ipc_store(page_->page().dma_error_counts[7], 4);
    // Two reports mean that at least two ticks have passed. The first throttle sets the target to
    // 1720 - 15 = 1705, and the clock then reads 1705, no drop at all, so the warning must not
    // repeat.
    EXPECT_TRUE(eventually([&] { return log.count("error PDInst[7] have 4 DMA errors") >= 2; }));
    EXPECT_EQ(log.count("warning GPU Thermal Throttled: Under clock to 1705 MHz"), 1) << device;
    EXPECT_EQ(sim::gpu().locked([](sim::GpuState& s) { return s.locked_max_mhz; }), 1705u);
    EXPECT_EQ(gpu_get_sm_clock(*gpu_), 1705u);
  }
}

TEST_F(GpuRunTest, SmallGpuRunsFewerPrimaryBlocks) {
  constexpr std::int32_t kUntouched = 12345;
  for (const auto& [sm_count, blocks] : {std::pair{5, 2u}, std::pair{6, 3u}}) {
    YAML::Node section = hw_test::default_gpu_section();
    section["sm_count"] = sm_count;
    fresh_gpu(section);
    activate_slot(0);
    // Slots 24 to 35 belong to the third primary block, 12 warps to a block. The planted value is
    // neither zero nor a current time stamp, so any write to it shows.
    for (int warp = 0; warp < 12; ++warp) page_->page().primary_heartbeats[24 + warp] = kUntouched;
    GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
    gpu_thread.kick();
    EXPECT_EQ(module_log().primary_blocks, blocks) << sm_count;
    EXPECT_EQ(ipc_load(page_->page().primary_block_count), blocks) << sm_count;
    // The third block's heartbeats are stamped and answered only when it runs.
    EXPECT_EQ(ipc_load(page_->page().primary_heartbeats[24]) == kUntouched, blocks == 2) << sm_count;
  }
}

TEST_F(GpuRunTest, NoActiveDriveGroupStillAnswersTheKick) {
  GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
  gpu_thread.kick();
  EXPECT_TRUE(log_.has("info No active DGs"));
  EXPECT_EQ(module_log().attach_runs, 0u);
  gpu_thread.stop();
  // Only one result: stop() finds the harness thread waiting between cycles, so the shutdown kick
  // starts no further gpu_run.
  EXPECT_EQ(gpu_thread.results(), std::vector<int>{0});
}

TEST_F(GpuRunTest, CopiesTheRebuiltQueuePairsBeforeTheLaunch) {
  activate_slot(0);
  NvmeQueuePair& record = host_nvme_qps()[dg_queue_pair_index(0, 1)];
  record.qid = 1;
  record.in_use = 1;
  record.sq_paddr = 0xABC000;
  std::vector<NvmeQueuePair> before(kNvmeQueuePairRecords), copied(kNvmeQueuePairRecords);
  // Taken from the device before the launch, so the pair outside the set is compared with what was
  // there and not with an assumed zero.
  hw_test::read_symbol_into(nvme_qps, before.data(), sizeof nvme_qps);
  host_nvme_qps()[dg_queue_pair_index(0, 2)].sq_paddr = 0xDEF000;
  GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer(), {dg_queue_pair_index(0, 1)});
  gpu_thread.kick();
  hw_test::read_symbol_into(nvme_qps, copied.data(), sizeof nvme_qps);
  EXPECT_EQ(copied[dg_queue_pair_index(0, 1)].sq_paddr, 0xABC000u);
  EXPECT_EQ(copied[dg_queue_pair_index(0, 2)].sq_paddr, before[dg_queue_pair_index(0, 2)].sq_paddr);  // not in the set
}

TEST_F(GpuRunTest, FailedLaunchEndsTheCycleWithoutRunningKernels) {
  struct Case {
    const char* call;
    unsigned nth;
    const char* text;  // the error line's beginning
  };
  // nth picks one call among several to the same function: the fourth cudaLaunchKernel is the
  // primary grid and the fifth the secondary one, after the set-up kernels.
  const Case cases[] = {
      {"cudaGetSymbolAddress", 1, "Failed to update nvme qps"},
      {"cudaStreamCreate", 1, "Failed to create stream 1"},
      {"cudaStreamCreate", 2, "Failed to create stream 2"},
      {"cudaMalloc", 1, "Failed to init cuPrintf"},
      {"cudaLaunchKernel", 1, "Launch set-up kernels Error: "},
      {"cudaFuncSetAttribute", 1, "Set grid attribute Error: "},
      {"cudaFuncSetAttribute", 4, "Set grid attribute Error: "},
      {"cudaLaunchKernel", 4, "Launch primary grid Error: "},
      {"cudaLaunchKernel", 5, "Launch secondary grid Error: "},
      // The launches went out and only the check fails: the grids run and must be stopped.
      {"cudaGetLastError", 4, "Launch primary grid Error: "},
      {"cudaGetLastError", 5, "Launch secondary grid Error: "},
  };
  for (const Case& c : cases) {
    fresh_gpu(hw_test::default_gpu_section());
    activate_slot(0);
    hw_test::LogCapture log;
    GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
    ASSERT_EQ(sim::gpu().fail_call(c.call, c.nth, plat::cudaErrorLaunchFailure), 0);
    gpu_thread.kick();  // returns: the failed cycle broadcasts the relaunch too
    EXPECT_EQ(log.starting_with(std::string("error ") + c.text).size(), 1u)
        << c.call << " " << c.nth;
    // Compared before stop(), whose shutdown kick raises the wanted version again.
    EXPECT_EQ(ipc_load(page_->page().running_version), ipc_load(page_->page().wanted_version)) << c.call;
    gpu_thread.stop();
    ASSERT_FALSE(gpu_thread.results().empty()) << c.call;
    EXPECT_EQ(gpu_thread.results().front(), -EIO) << c.call << " " << c.nth;  // never a CUDA code
    EXPECT_TRUE(kernels_stopped()) << c.call << " " << c.nth;
  }
}

TEST_F(GpuRunTest, TooManyCpuQueuesEndTheCycle) {
  activate_slot(0);
  GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
  // One above the limit; the harness default of 128 just fits.
  gpu_thread.cpu_queues = 129;
  gpu_thread.kick();
  EXPECT_TRUE(log_.has("error cpunr(129) > NVMeMaxDGQNR(128)"));
  EXPECT_EQ(module_log().attach_runs, 0u);
}

TEST_F(GpuRunTest, HaltedKernelsAreLeftAloneAndKicksStillReturn) {
  activate_slot(0);
  GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
  gpu_thread.kick();
  sim::gpu().inject_kernel_fault(77);
  EXPECT_TRUE(eventually([&] { return ipc_load(page_->page().gpu_error) == 77; }));
  // While the error flag is set, the harness counts halted kernels as an answer, so kick() returns
  // although running_version lags behind.
  gpu_thread.kick();  // parked: answered, not relaunched
  gpu_thread.kick();
  EXPECT_EQ(module_log().attach_runs, 1u);
  EXPECT_EQ(ipc_load(page_->page().progress_dg), -1);
  EXPECT_TRUE(gpu_thread.results().empty());  // gpu_run has not returned

  sim::gpu().inject_kernel_fault(0);
  // With the flag cleared, the next kick returns only when running_version reaches the version it
  // asked for, so attach_runs can be read without polling.
  ipc_store(page_->page().gpu_error, 0);
  gpu_thread.kick();  // leaves the park, ends the cycle and relaunches
  EXPECT_EQ(module_log().attach_runs, 2u);
}

TEST_F(GpuRunTest, StopFlagEndsTheWatch) {
  activate_slot(0);
  GpuThreadHarness gpu_thread(*gpu_, *dma_, page_->buffer());
  gpu_thread.kick();
  ipc_store(page_->page().progress_dg, std::int16_t{3});
  ipc_store(page_->page().gpu_halted, std::uint8_t{1});
  // No kick wakes the watch here, so the flag is noticed at a tick and the test has to poll.
  EXPECT_TRUE(eventually([&] { return ipc_load(page_->page().progress_dg) == -1; }));
  ipc_store(page_->page().progress_dg, std::int16_t{0});  // not touched again while parked
  gpu_thread.kick();
  EXPECT_EQ(ipc_load(page_->page().progress_dg), 0);
  ipc_store(page_->page().gpu_halted, std::uint8_t{0});
  gpu_thread.kick();
  // Two kicks but one relaunch: the kick answered while parked launched nothing, and the later
  // launch covers its version too.
  EXPECT_EQ(module_log().attach_runs, 2u);
}

}  // namespace
