// The machine the service-thread tests run on, rebuilt under a fresh root for
// every test: five small NVMe controllers under the storage driver (four
// members and a spare), the product installed, the real GPU module on the
// emulated GPU, and a stored configuration that DravoService starts from.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nvml.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "server/base/tests/hold_service_lock.h"
#include "server/base/tests/server_settings_scope.h"
#include "server/core/dravo_service.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/core/tests/short_service_clock.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/drive/drive_group.h"
#include "server/base/resource_update_notifier.h"
#include "server/hw/disks/disk_raw_io.h"
#include "server/hw/sys/file_utils.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/store/config_store.h"

// The tests' view of the service's threads, page and objects; each call
// takes the service lock where the service would hold it.
struct ServiceTestAccess {
  // The running service's steps, for what the tests touch of its threads
  // without the service lock (their own mutex or atomics guard it).
  static ServiceSteps& steps(DravoService& s) DRAVO_NO_THREAD_SAFETY_ANALYSIS { return *s.steps_; }
  static IPCPage& page(DravoService& s) { return *s.platform_.ipc_page; }
  // Clears a halt once the GPU thread sits parked in it. Cleared earlier, while
  // the thread is still on its way from its kernels' exit to the park, it would
  // go on to the next step with no kicker waiting. A parked thread answers each
  // wake with a relaunch notice and waits again, so the notice taken under the
  // GPU mutex finds it waiting, to be woken next by the joiner's kick.
  static void clear_halt(DravoService& s) {
    GpuThread& gpu = steps(s).gpu_thread;
    AnnotatedLock lock(gpu.mutex_);
    if (!gpu.ended_) {
      gpu.wake_.notify_all();
      lock.wait(gpu.relaunched_);
    }
    sim::gpu().inject_kernel_fault(0);
    ipc_store(s.platform_.ipc_page->gpu_error, 0);
    ipc_store(s.platform_.ipc_page->gpu_halted, std::uint8_t{0});
  }
  static void kick(DravoService& s, bool shutdown = false) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    s.KickGpuThread(shutdown);
  }
  // How long the worker skips its checks for a busy lock before it waits.
  static void set_longest_skip(DravoService& s, std::chrono::milliseconds skip) {
    steps(s).worker_thread.longest_skip_ms_ = skip.count();
  }
  static std::shared_ptr<DravoPhysicalDrive> drive(DravoService& s, const std::string& guid)
      DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    const auto found = s.inventory_.drives().find(guid);
    return found == s.inventory_.drives().end() ? nullptr : found->second;
  }
  static std::shared_ptr<DravoDriveGroup> group(DravoService& s, int dg_id)
      DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    const auto found = s.inventory_.groups().find(dg_id);
    return found == s.inventory_.groups().end() ? nullptr : found->second;
  }
  // Runs `change` under the service lock, as an operation would; `change`
  // states that it needs the lock: [&]() DRAVO_REQUIRES(service_lock) {...}.
  template <class Change>
  static void locked(DravoService& s, Change&& change) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    change();
  }
  // A global hot spare, committed, as the drive edit makes one.
  static void make_global_spare(DravoService& s, const std::string& guid)
      DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    s.inventory_.AssignSpare(s.inventory_.drives().at(guid), {-1});
    s.commit_.Commit();
  }
  // The group deletion's part in the service: its VDs and slot gone, out of the map.
  static void delete_group(DravoService& s, int dg_id) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    auto& dg = s.inventory_.groups().at(dg_id);
    while (!dg->vds().empty()) ASSERT_EQ(dg->delete_vd(dg->vds().begin()->first), 0);
    dg->delete_dg();
    s.inventory_.groups_.erase(dg_id);
  }
  static void queue_for_init(DravoService& s, const std::string& guid)
      DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    s.steps_->gpu_thread.ScheduleReset(s.inventory_.drives().at(guid));
  }
  // A wake of the kicker that no launch caused.
  static void stray_relaunched_wake(DravoService& s) { steps(s).gpu_thread.relaunched_.notify_all(); }
  static std::int32_t queues_per_pd(DravoService& s) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    return s.steps_->gpu_thread.queues_per_pd_;
  }
  static std::uint64_t passes(DravoService& s) { return steps(s).worker_thread.pass_count_; }
  // Ends the worker thread as Shutdown does, so that only the test runs passes.
  static void stop_worker(DravoService& s) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    s.steps_->worker_thread.Stop();
  }
  // The locked part of worker pass number `pass`, under the lock as the worker takes it.
  static void run_pass(DravoService& s, std::uint64_t pass) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    s.steps_->worker_thread.LockedPass(pass);
  }
  static std::size_t pds_to_release(DravoService& s) DRAVO_EXCLUDES(service_lock) {
    ServiceLock lock(s.service_mutex_);
    return s.steps_ ? s.steps_->gpu_thread.pds_to_release_.size() : 0;
  }
};

namespace core_test {

// 72 MiB namespaces: 8 MiB (2048 blocks) of data in front of the metadata reserve.
inline constexpr const char* kServiceMachine = R"(
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:pd0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:pd1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:pd2"}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:pd3"}
    - {id: nvme4, pci: "0000:25:00.0", slot: 5, serial: "S4", nqn: "nqn.test:pd4"}
storage_driver: {present: true}
)";

inline constexpr std::uint32_t kBlock = 4096;

inline std::string pd_guid(int i) { return "nqn.test:pd" + std::to_string(i); }

inline std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i)
    data[i] = static_cast<std::uint8_t>(seed + i * 7 + i / kBlock);
  return data;
}

// Polls every 10 ms until `done` or the time is up.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What store_group stores besides the five drives.
struct StoredGroup {
  int mode = dvapi::DGM_RAID5;
  int init_type = dvapi::DGIT_FORCE_CLEAN;
  bool dirty = false;       // not stopped cleanly: resynchronised at start
  bool fake_drive = false;  // drive 5, kFakeGuid, configured outside the group
  int rebuilding = -1;      // the member stored rebuilding from block 0; -1 for none
};
inline constexpr const char* kFakeGuid = "dravo.fake:5";

class ServiceMachineTest : public sim::testing::MachineTest {
 protected:
  const char* machine_text() const override { return kServiceMachine; }

  void SetUp() override {
    MachineTest::SetUp();
    std::string error;
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    // The driver model and scheduling are left as they are: no reboot pending.
    settings_ = std::make_unique<ServerSettingsScope>(ServerSettings{.tcc = false, .hags = false});
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
    sim::storage_driver()->knobs().set_cpu_count(2);
    ASSERT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);
    sim::gpu().inject_kernel_fault(0);
    // A reset GPU forgets NVML, which the service initialises once a process.
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
  }

  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
    stop_service();
    driver_.reset();
    singletons_.reset();
    settings_.reset();
    sim::gpu().inject_kernel_fault(0);
    EXPECT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);  // no kernel left running
  }

  // A stored RAID5 group of drives 0 to 3 with one VD over all of it, and
  // drive 4 configured outside it; every drive holds the record's copy.
  void store_raid5() { store_group({}); }
  // The same with the group's mode, initialisation and last stop as given.
  void store_group(const StoredGroup& stored) {
    auto config = get_config();
    ASSERT_TRUE(config);
    auto led = std::make_shared<DravoLedManager>(driver_, DravoLedManager::Lighter::kManual);
    IPCPage page{};
    ipc_page_reset(page);
    // No service yet: the drives and the group are made under a lock of their
    // own, which the group's creation lends to its member resets.
    HoldServiceLock hold;
    PhysicalDriveMap drives;
    PhysicalDriveList members;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(config_add_pd(*config, pd_guid(i), dvapi::PDT_NVME_PCI, 0, i, 20000, 0, 0), i);
      auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page,
                                       config->pd_map_v3().at(i), DriveServices{});
      ASSERT_TRUE(drive);
      if (i < 4) {
        drive->join_dg(0, i == stored.rebuilding);
        members.push_back(drive);
      }
      drives.emplace(drive->guid(), drive);
    }
    if (stored.fake_drive) {
      ASSERT_EQ(config_add_pd(*config, kFakeGuid, dvapi::PDT_FAKE, 0, 5, 20000, 0, 0), 5);
    }
    const auto entry = config_add_dg(*config, stored.mode, stored.init_type, members);
    auto dg = DravoDriveGroup::create(entry.dg_id(), entry.mode(), entry.block_num(), members,
                                      &page, driver_, entry.flags(), entry.uuid(),
                                      static_cast<std::int64_t>(entry.sync_pos()),
                                      entry.init_type(), entry.rebuild_speed(), false, DriveServices{});
    ASSERT_TRUE(config_add_vd(*config, *dg, dg->used_blocks(), dg->free_blocks()));
    if (stored.dirty) {
      auto& record = (*config->mutable_dg_map())[entry.dg_id()];
      record.set_flags(record.flags() | dvapi::DGF_DIRTY);
    }
    for (auto& [guid, drive] : drives) config_update_pd(*config, *drive);
    ASSERT_EQ(drive_test::save_with_copies(*config, drives), 0);
  }

  void start_service() {
    service_ = std::make_shared<DravoService>(driver_, get_config(),
                                              ResourceUpdateNotifier::GetInstance(), 2);
    const int rc = service_->Initialize();
    if (rc != 0)
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    ASSERT_EQ(rc, 0);
  }

  // Shuts the service down; a halt the test left is cleared first, so that
  // the parked GPU thread can end.
  void stop_service() {
    if (!service_) return;
    if (service_->initialized()) {
      if (ipc_halted(ServiceTestAccess::page(*service_))) ServiceTestAccess::clear_halt(*service_);
      EXPECT_TRUE(service_->Shutdown());
    }
    service_.reset();
  }

  // dravo.conf as stored.
  static std::string stored_bytes() {
    std::string bytes;
    EXPECT_EQ(read_whole_file(get_config_path(), bytes, false), 0);
    return bytes;
  }
  static dvapi::DravoConfig stored_config() {
    dvapi::DravoConfig config;
    EXPECT_TRUE(config.ParseFromString(stored_bytes()));
    return config;
  }

  IPCPage& page() { return ServiceTestAccess::page(*service_); }
  // What `read` returns under the service lock: fields the worker writes are
  // read between its passes, never in the middle of one. `read` must not take
  // the lock itself (group(), drive() do).
  template <class Read>
  auto locked(Read read) {
    decltype(read()) value{};
    ServiceTestAccess::locked(*service_, [&]() DRAVO_REQUIRES(service_lock) { value = read(); });
    return value;
  }
  std::shared_ptr<DravoDriveGroup> group() { return ServiceTestAccess::group(*service_, 0); }
  std::shared_ptr<DravoPhysicalDrive> drive(int i) {
    return ServiceTestAccess::drive(*service_, pd_guid(i));
  }
  std::string vd_path() {
    const auto dg = group();
    std::string path;
    ServiceTestAccess::locked(*service_, [&] { path = dg->find_vd(0)->get_dev_path(); });
    return path;
  }

  std::size_t driver_command_count(std::uint32_t code) const {
    std::size_t count = 0;
    for (auto& command : sim::storage_driver()->commands()) count += command.code == code;
    return count;
  }

  static int disk_io(const std::string& path, std::uint64_t block, std::vector<std::uint8_t>& data,
                     bool read) {
    return disk_raw_io(path, data.data(), block * kBlock, static_cast<std::uint32_t>(data.size()),
                       read);
  }

  ShortServiceClock clock_;
  hw_test::LogCapture log_;
  std::unique_ptr<ServerSettingsScope> settings_;
  std::unique_ptr<base_test::ProcessSingletonsScope> singletons_;
  DravoHandlePtr driver_;
  std::shared_ptr<DravoService> service_;
};

}  // namespace core_test
