// The GPU thread and the kick through DravoService with the real GPU module:
// the first launch, I/O across a restart kick, deferred group destruction and
// kicks after the kernels halted.
#include <atomic>
#include <future>
#include <random>

#include <spdlog/sinks/base_sink.h>

#include "server/core/pending_dg_destroys.h"
#include "server/core/tests/service_thread_machine.h"
#include "server/hw/driver/driver_commands.h"

namespace core_test {
namespace {

using namespace std::chrono_literals;

constexpr int kRangesAroundTheKick = 20;  // written and read back before it, and after

// Runs `body` on its own thread and tells whether it ended within `limit`.
bool finishes_within(std::chrono::milliseconds limit, std::function<void()> body) {
  auto done = std::async(std::launch::async, std::move(body));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  if (!in_time) ADD_FAILURE() << "still running after " << limit.count() << " ms";
  return in_time;
}

// Calls `action` from inside the logging path when a line starts with `prefix`.
class TriggerSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  TriggerSink(std::string prefix, std::function<void()> action)
      : prefix_(std::move(prefix)), action_(std::move(action)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with(prefix_)) action_();
  }
  void flush_() override {}

 private:
  const std::string prefix_;
  const std::function<void()> action_;
};

class GpuKickTest : public ServiceMachineTest {
 protected:
  void start_raid5() {
    store_raid5();
    start_service();
    path_ = vd_path();
    ASSERT_NE(path_, "N/A");
    shadow_.assign(group()->find_vd(0)->block_count() * kBlock, 0);
  }

  // Writes and reads back random ranges against the shadow copy until told
  // to stop; `done` counts the ranges written and read back.
  void run_io(const std::atomic<bool>& stop, int& failures, std::atomic<int>& done) {
    std::mt19937 random(7);
    const std::uint64_t blocks = shadow_.size() / kBlock;
    for (int n = 0; !stop; ++n, ++done) {
      const std::uint64_t block = random() % (blocks - 64);
      const std::size_t count = 1 + random() % 63;
      auto data = pattern(count * kBlock, static_cast<std::uint8_t>(n));
      if (disk_io(path_, block, data, false) != 0) ++failures;
      std::copy(data.begin(), data.end(), shadow_.begin() + block * kBlock);
      std::vector<std::uint8_t> back(count * kBlock);
      if (disk_io(path_, block, back, true) != 0 || back != data) ++failures;
    }
  }

  bool disk_matches_shadow() {
    std::vector<std::uint8_t> whole(shadow_.size());
    return disk_io(path_, 0, whole, true) == 0 && whole == shadow_;
  }

  std::string path_;
  std::vector<std::uint8_t> shadow_;
};

TEST_F(GpuKickTest, FirstLaunchServesIoAndARestartKickResumesWithoutAReset) {
  start_raid5();
  EXPECT_EQ(page().current_dg_slots[0].member_count, 4);
  EXPECT_EQ(page().running_version, page().wanted_version);
  EXPECT_EQ(driver_command_count(dravo_ioctl::IOCTL_DG_RESET), 1u);
  const auto vds = sim::storage_driver()->state().vds;
  ASSERT_EQ(vds.size(), 1u);
  EXPECT_TRUE(vds[0].ready);

  const std::size_t resumes = driver_command_count(dravo_ioctl::IOCTL_VD_RESUME);
  std::atomic<bool> stop{false};
  int failures = 0;
  std::atomic<int> done{0};
  std::thread io([&] { run_io(stop, failures, done); });
  // I/O goes on before, across and after the kick.
  EXPECT_TRUE(eventually([&] { return done >= kRangesAroundTheKick; }, 60s));
  ServiceTestAccess::kick(*service_);
  const int at_kick = done;
  EXPECT_TRUE(eventually([&] { return done >= at_kick + kRangesAroundTheKick; }, 60s));
  stop = true;
  io.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(disk_matches_shadow());
  EXPECT_EQ(driver_command_count(dravo_ioctl::IOCTL_DG_RESET), 1u);  // the slot stayed active
  EXPECT_GT(driver_command_count(dravo_ioctl::IOCTL_VD_RESUME), resumes);

  EXPECT_TRUE(service_->Shutdown());
  EXPECT_TRUE(sim::storage_driver()->state().vds.empty());
  EXPECT_TRUE(log_.has("info gpu thread: exited"));
  EXPECT_FALSE(service_->initialized());
}

TEST_F(GpuKickTest, QueuedGroupIsDestroyedOnlyAfterTheRelaunchDespiteStrayWakes) {
  start_raid5();
  ServiceTestAccess::delete_group(*service_, 0);
  queue_dg_destroy(0);
  ServiceTestAccess::queue_for_init(*service_, pd_guid(4));

  std::atomic<bool> kicked{false};
  std::thread stray([&] {
    while (!kicked) ServiceTestAccess::stray_relaunched_wake(*service_);
  });
  ServiceTestAccess::kick(*service_);
  kicked = true;
  stray.join();

  const auto commands = sim::storage_driver()->commands();
  std::ptrdiff_t last_reset = -1, destroy = -1;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].code == dravo_ioctl::IOCTL_PCI_NVME_RESET) last_reset = i;
    if (commands[i].code == dravo_ioctl::IOCTL_DG_DESTROY) destroy = i;
  }
  ASSERT_GE(destroy, 0);
  EXPECT_GT(destroy, last_reset);  // after the GPU thread prepared the launch
  EXPECT_EQ(page().current_dg_slots[0].member_count, 0);
  EXPECT_TRUE(pending_dg_destroys().empty());
  EXPECT_TRUE(log_.has("No active DGs"));
}

TEST_F(GpuKickTest, KicksWithoutAGpuThreadLeaveTheQueueForTheNextKick) {
  // Before the thread started: the queue stays, nothing reaches the driver.
  auto unstarted = std::make_shared<DravoService>(driver_, get_config(),
                                                  ResourceUpdateNotifier::GetInstance(), 2);
  queue_dg_destroy(3);
  ServiceTestAccess::kick(*unstarted);
  EXPECT_EQ(pending_dg_destroys(), std::vector<int>{3});
  EXPECT_EQ(driver_command_count(dravo_ioctl::IOCTL_DG_DESTROY), 0u);
  unstarted.reset();

  // The start-up kick issues it.
  start_raid5();
  EXPECT_TRUE(pending_dg_destroys().empty());
  EXPECT_EQ(driver_command_count(dravo_ioctl::IOCTL_DG_DESTROY), 1u);

  // After the shutdown kick: queued again until a later service kicks.
  ASSERT_TRUE(service_->Shutdown());
  queue_dg_destroy(2);
  ServiceTestAccess::kick(*service_);
  EXPECT_EQ(pending_dg_destroys(), std::vector<int>{2});
  take_pending_dg_destroys();
}

TEST_F(GpuKickTest, HaltDuringIoKeepsKicksAndShutdownBounded) {
  sim::storage_driver()->knobs().set_io_timeout(500ms);
  start_raid5();
  std::atomic<bool> stop{false};
  int failures = 0;
  std::atomic<int> done{0};
  std::thread io([&] { run_io(stop, failures, done); });
  // The halt lands during the I/O: it is running once a round has completed.
  EXPECT_TRUE(eventually([&] { return done > 0; }, 60s));
  sim::gpu().inject_kernel_fault(77);
  EXPECT_TRUE(eventually([&] { return ipc_load(page().gpu_error) != 0; }, 60s));
  stop = true;
  io.join();

  queue_dg_destroy(1);
  // The hang caught here is for good: the bounds leave room for load.
  EXPECT_TRUE(finishes_within(30s, [&] { ServiceTestAccess::kick(*service_); }));
  EXPECT_EQ(pending_dg_destroys(), std::vector<int>{1});  // left for a later kick
  take_pending_dg_destroys();
  ASSERT_TRUE(eventually([&] { return ipc_load(page().gpu_halted) != 0; }, 60s));
  EXPECT_EQ(log_.count("info Generating diagnostic report..."), 1);

  EXPECT_FALSE(service_->CanStop());
  bool stopped = true;
  EXPECT_TRUE(finishes_within(30s, [&] { stopped = service_->Shutdown(); }));
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(service_->initialized());
  EXPECT_FALSE(log_.has("info gpu thread: exited"));

  // A second error finds the report taken: two passes later, the second
  // of which surely began after the error.
  ipc_store(page().gpu_error, 78);
  const std::uint64_t passes = ServiceTestAccess::passes(*service_);
  EXPECT_TRUE(eventually([&] { return ServiceTestAccess::passes(*service_) >= passes + 2; }, 60s));
  EXPECT_EQ(log_.count("info Generating diagnostic report..."), 1);
}

TEST_F(GpuKickTest, HaltJustBeforeTheShutdownKickStillReturns) {
  start_raid5();
  auto sink = std::make_shared<TriggerSink>("kick gpu thread Start: shutdown", [this] {
    ipc_store(page().gpu_halted, std::uint8_t{1});
  });
  spdlog::default_logger()->sinks().push_back(sink);
  bool stopped = true;
  EXPECT_TRUE(finishes_within(3s, [&] { stopped = service_->Shutdown(); }));
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(log_.has("warning GPU Asserted: Force shutdown required."));
  EXPECT_FALSE(log_.has("info gpu thread: exited"));
  EXPECT_TRUE(service_->initialized());
}

}  // namespace
}  // namespace core_test
