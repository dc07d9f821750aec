// End to end with the real GPU module on the emulated GPU: a RAID5 group and
// its virtual drive serve I/O through the drive's disk, and the check manager
// finds and repairs a planted inconsistency.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/drive/tests/dg_machine.h"
#include "server/hw/disks/disk_raw_io.h"
#include "server/hw/driver/driver_commands.h"
#include "server/hw/tests/gpu_thread_harness.h"
#include "server/core/cc_scheduler.h"
#include "server/store/cc_manager.h"
#include "server/store/config_store.h"
#include "server/store/event_db.h"

namespace dg_test {
namespace {

constexpr std::uint32_t kBlock = 4096;

// The GPU thread of the service, reduced to its launch preparation: every
// group's record, reset and queues for slots turning active, the queued
// drives' re-initialisation, then the harness publishes and launches. The
// preparation runs only while a kicker waits, holding `kicker_mutex`: it
// stands in for that holder, as the service's GPU thread does.
class ServiceGpuThread {
 public:
  ServiceGpuThread(GPUDevice& gpu, DMASpace& dma, const ServiceMutex& kicker_mutex,
                   DriveGroupMap groups, PhysicalDriveList queued)
      : dma_(dma), kicker_mutex_(kicker_mutex), groups_(std::move(groups)),
        queued_(std::move(queued)), thread_(gpu, dma, dma.ipc_page()) {
    thread_.cpu_queues = 2;
    thread_.queues_per_drive = 4;
    thread_.before_launch = [this](std::set<int>& queue_pairs) { prepare(queue_pairs); };
  }

  void kick() DRAVO_REQUIRES(service_lock) { thread_.kick(); }
  void stop() { thread_.stop(); }
  IPCPage& page() { return thread_.page(); }
  // Runs under the GPU mutex with the kernels stopped, before the next launch only.
  std::function<void()> while_stopped;

 private:
  void prepare(std::set<int>& queue_pairs) {
    ServiceLockStandIn step(kicker_mutex_);
    IPCPage& ipc = page();
    for (auto& [id, dg] : groups_) dg->update_gpu_record();
    for (auto& [id, dg] : groups_) {
      if (ipc.current_dg_slots[id].member_count != 0 || ipc.pending_dg_slots[id].member_count == 0)
        continue;
      (void)dg->reset_dg();  // as the service does: logged there
      dg->init_queue_pairs(dma_, queue_pairs);
    }
    for (auto& drive : queued_) {
      // As the service does: a failing drive is hot-removed there.
      (void)drive->disable();
      drive->setup_dblfwd();
      (void)drive->reset();
      drive->reset_qps(queue_pairs);
    }
    queued_.clear();
    if (while_stopped) std::exchange(while_stopped, nullptr)();
  }

  DMASpace& dma_;
  const ServiceMutex& kicker_mutex_;
  DriveGroupMap groups_;
  PhysicalDriveList queued_;
  hw_test::GpuThreadHarness thread_;
};

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4096);
  return data;
}

// The tests hold the service lock as the service's worker does when it
// starts groups, kicks the GPU thread and ticks the checks: over a mutex of
// the fixture's own, which the GPU thread's preparation stands in for.
class DgGpuTest : public DgMachineTest {
 protected:
  void SetUp() override {
    DgMachineTest::SetUp();
    sim::storage_driver()->knobs().set_cpu_count(2);
    set_up_gpu();
  }

  // A RAID5 group of the four drives, new, started, with one VD over all of it started.
  void build_raid5() DRAVO_REQUIRES(service_lock) {
    PhysicalDriveList members = nvme_members(4);
    dg_ = create_group(dvapi::DGM_RAID5, members, dvapi::DGF_INIT, dvapi::DGIT_DEFAULT, true);
    ASSERT_EQ(dg_->state(), dvapi::DGS_OPTIMAL);
    ASSERT_EQ(dg_->start_dg(), 0);
    groups_ = {{0, dg_}};
    gpu_thread_ = std::make_unique<ServiceGpuThread>(*gpu_, *dma_, service_mutex_, groups_, members);
    gpu_thread_->kick();
    vd_ = dg_->create_vd(vd_config(*dg_, 0, dg_->free_blocks()));
    ASSERT_NE(vd_, nullptr);
    ASSERT_EQ(vd_->start(), 0);
    path_ = vd_->get_dev_path();
    ASSERT_NE(path_, "N/A");
  }

  void TearDown() override {
    if (gpu_thread_) gpu_thread_->stop();
    gpu_thread_.reset();
    groups_.clear();
    vd_ = nullptr;
    dg_.reset();
    DgMachineTest::TearDown();
    EXPECT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);  // no kernel left running
  }

  void write(std::uint64_t block, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> copy = data;
    ASSERT_EQ(disk_raw_io(path_, copy.data(), block * kBlock, static_cast<std::uint32_t>(copy.size()), false), 0);
  }
  std::vector<std::uint8_t> read(std::uint64_t block, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    EXPECT_EQ(disk_raw_io(path_, data.data(), block * kBlock, static_cast<std::uint32_t>(bytes), true), 0);
    return data;
  }
  std::vector<std::uint8_t> member_block(int member, std::uint64_t block) {
    std::vector<std::uint8_t> data(kBlock);
    machine().controller("nvme" + std::to_string(member))->image().read(block * kBlock, data.data(), kBlock);
    return data;
  }
  bool row_consistent(std::uint64_t row) {
    std::vector<std::uint8_t> parity(kBlock, 0);
    for (int m = 0; m < 4; ++m) {
      const auto data = member_block(m, row);
      for (std::uint32_t i = 0; i < kBlock; ++i) parity[i] ^= data[i];
    }
    return std::all_of(parity.begin(), parity.end(), [](std::uint8_t b) { return b == 0; });
  }

  // Ticks as the worker does, relaunching when the manager says so, until the task ends.
  bool run_check(CCManager& cc) DRAVO_REQUIRES(service_lock) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cc.task().running() && std::chrono::steady_clock::now() < deadline) {
      if (CCScheduler(cc).tick(groups_, gpu_thread_->page(), gpu_)) gpu_thread_->kick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !cc.task().running();
  }

  std::vector<EventRecord> events(std::int32_t code) {
    std::vector<EventRecord> all, matching;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, ~0ull >> 1, 0, all), 0);
    for (auto& e : all)
      if (e.event_type == code) matching.push_back(e);
    return matching;
  }

  std::shared_ptr<DravoDriveGroup> dg_;
  DriveGroupMap groups_;
  DravoVirtualDrive* vd_ = nullptr;
  std::string path_;
  std::unique_ptr<ServiceGpuThread> gpu_thread_;

 private:
  friend class ::HoldServiceLock;  // holds service_mutex_ as the worker holds the service's
  ServiceMutex service_mutex_;
};

TEST_F(DgGpuTest, Raid5VirtualDriveServesIoThroughItsDiskAcrossARelaunch) {
  HoldServiceLock hold(*this);
  build_raid5();
  const auto state = sim::storage_driver()->state();
  ASSERT_EQ(state.groups.size(), 1u);
  EXPECT_EQ(state.groups[0].raid_mode, 4u);
  EXPECT_EQ(state.groups[0].state_code, 1u);  // optimal
  ASSERT_EQ(state.groups[0].members.size(), 4u);
  ASSERT_EQ(state.vds.size(), 1u);
  EXPECT_EQ(state.vds[0].disk_id, "dravo-vd-0-0");
  EXPECT_EQ(state.vds[0].nqn, vd_->nqn());
  EXPECT_TRUE(state.vds[0].ready);

  const auto first = pattern(48 * kBlock, 3);
  write(5, first);
  EXPECT_EQ(read(5, first.size()), first);

  gpu_thread_->kick();  // the kernels stop and start again on the same slot
  EXPECT_EQ(read(5, first.size()), first);
  const auto second = pattern(7 * kBlock, 91);
  write(1000, second);
  EXPECT_EQ(read(1000, second.size()), second);
  EXPECT_EQ(read(5, first.size()), first);
  EXPECT_EQ(driver_commands(dravo_ioctl::IOCTL_DG_RESET).size(), 1u);  // only as the slot turned active
}

TEST_F(DgGpuTest, CheckFindsAPlantedInconsistencyThenRepairsIt) {
  HoldServiceLock hold(*this);
  services_.cc = std::make_shared<CCManager>(get_config()->mutable_cc_conf(), services_.notifier);
  build_raid5();
  write(0, pattern(60 * kBlock, 11));
  const std::uint64_t row = 5;  // group blocks 15~17
  ASSERT_TRUE(row_consistent(row));
  const auto cc = services_.cc;
  ASSERT_TRUE(cc);

  // Stop-on-error: the found event names the row, the sub-task aborts.
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_STOP_ON_ERROR, groups_), 0);
  gpu_thread_->while_stopped = [&] {
    std::vector<std::uint8_t> noise(kBlock, 0x5A);
    machine().controller("nvme1")->image().write(row * kBlock, noise.data(), kBlock);
  };
  gpu_thread_->kick();
  ASSERT_FALSE(row_consistent(row));
  ASSERT_TRUE(run_check(*cc));
  const auto found = events(30007);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].event_keys.at("dg_offset"), "15~17");
  EXPECT_EQ(found[0].event_keys.at("vd_id"), "0");
  EXPECT_EQ(found[0].event_keys.at("vd_offset"), "15~17");
  EXPECT_EQ(events(20021).size(), 1u);
  EXPECT_TRUE(cc->has_dg_cc_error(0));
  EXPECT_FALSE(row_consistent(row));

  // Auto-fix: the repair is logged at the same row, the parity is right again.
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_AUTO_FIX, groups_), 0);
  gpu_thread_->kick();
  ASSERT_TRUE(run_check(*cc));
  const auto repaired = events(30006);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].event_keys.at("dg_offset"), "15~17");
  EXPECT_EQ(events(20030).size(), 1u);
  EXPECT_TRUE(log_.has("info CC task finished"));
  EXPECT_FALSE(cc->has_dg_cc_error(0));
  gpu_thread_->kick();
  EXPECT_TRUE(row_consistent(row));
}

}  // namespace
}  // namespace dg_test
