// The machine the service tests run on, rebuilt under a fresh root for every
// test: six small NVMe controllers under the storage driver, the product
// installed, the default GPU and the process-wide singletons. A stored
// configuration is written as the server writes one: with the store's record
// operations and save_config over drive objects of the controllers, which are
// released again before the service starts.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "server/base/server_settings.h"
#include "server/core/dravo_service.h"
#include "server/base/tests/hold_service_lock.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/core/tests/short_service_clock.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/drive/drive_group.h"
#include "server/base/resource_update_notifier.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/store/config_store.h"

// What the tests read and set inside the service. The maps are handed out to
// a holder of the service lock (HoldServiceLock).
struct DravoServiceTestAccess {
  static PhysicalDriveMap& drives(DravoService& s) DRAVO_REQUIRES(service_lock) {
    return s.inventory_.drives_;
  }
  static DriveGroupMap& groups(DravoService& s) DRAVO_REQUIRES(service_lock) {
    return s.inventory_.groups_;
  }
  static std::map<int, DravoVirtualDrive*>& stripe_caches(DravoService& s)
      DRAVO_REQUIRES(service_lock) {
    return s.inventory_.stripe_caches_;
  }
  static std::map<int, DravoVirtualDrive*>& stripe_cache_users(DravoService& s)
      DRAVO_REQUIRES(service_lock) {
    return s.inventory_.stripe_cache_users_;
  }
  static HotspareManager& hotspares(DravoService& s) DRAVO_REQUIRES(service_lock) {
    return s.inventory_.hotspares_;
  }
  static dvapi::DravoConfig& config(DravoService& s) DRAVO_REQUIRES(service_lock) { return *s.inventory_.config_; }
  static IPCPage* page(DravoService& s) { return s.platform_.ipc_page; }
  static CCManager& cc_manager(DravoService& s) DRAVO_REQUIRES(service_lock) { return *s.platform_.cc_manager; }
  static bool gpu_objects_released(DravoService& s) {
    return !s.platform_.event_db && !s.platform_.cc_manager && !s.platform_.gpu_device && !s.platform_.dma_space;
  }
  static std::size_t pds_to_init(DravoService& s) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    return s.steps_ ? s.steps_->gpu_thread.pds_to_init_.size() : 0;  // none before the start
  }
  static void set_pending(DravoService& s, bool mcdm, bool hags) {
    s.readiness_.mcdm_switch_pending_ = mcdm;
    s.readiness_.hags_change_pending_ = hags;
  }
  static void set_initialized(DravoService& s, bool initialized) { s.readiness_.set_started(initialized); }
  // A commit as an operation or the worker makes one, under the service lock.
  static bool commit(DravoService& s) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    return commit_held(s);
  }
  static bool commit_held(DravoService& s) DRAVO_REQUIRES(service_lock) { return s.commit_.Commit(); }
};

namespace service_test {

// 72 MiB namespaces: 8 MiB (2048 blocks) of data in front of the metadata reserve.
inline constexpr const char* kServiceMachine = R"(
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:svc0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:svc1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:svc2"}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:svc3"}
    - {id: nvme4, pci: "0000:25:00.0", slot: 5, serial: "S4", nqn: "nqn.test:svc4"}
    - {id: nvme5, pci: "0000:26:00.0", slot: 6, serial: "S5", nqn: "nqn.test:svc5"}
storage_driver: {present: true}
)";

inline std::string nqn(int i) { return "nqn.test:svc" + std::to_string(i); }

inline constexpr int kMembers = 4;  // nvme0-3: the RAID5 group
inline constexpr int kSpare = 4;    // nvme4: a global spare
inline constexpr int kFree = 5;     // nvme5: configured, in no group

class ServiceMachineTest : public sim::testing::MachineTest {
 public:
  static std::filesystem::path conf_file() { return plat::host_path(get_config_path()); }
  static std::string conf_bytes() {
    std::ifstream in(conf_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static dvapi::DravoConfig stored_config() {
    dvapi::DravoConfig config;
    EXPECT_TRUE(config.ParseFromString(conf_bytes()));
    return config;
  }
  // The server-configuration switches the service reads, until TearDown.
  static void use_server_settings(const ServerSettings& settings) {
    install_server_settings_reader([settings] { return settings; });
  }

 protected:
  const char* machine_text() const override { return kServiceMachine; }

  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);
    std::string error;
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
  }

  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
    if (service_) service_->Shutdown();
    service_.reset();
    driver_.reset();
    singletons_.reset();
    install_server_settings_reader(nullptr);
  }

  // dravo.conf and the members' copies: a RAID5 group of nvme0-3 with two
  // VDs (VD1 cached by VD0 when `stripe_cache`), the spare and the free drive
  // (unless `pd_count` leaves them out); PD0 restricted to `first_restricted`
  // sectors unless 0.
  void store_raid5_configuration(bool stripe_cache = false, int pd_count = kFree + 1,
                                 std::uint64_t first_restricted = 0) {
    dvapi::DravoConfig config;
    config.set_uuid_high(0x1111);
    config.set_uuid_low(0x2222);
    config.set_config_ver(kConfigLayoutVersion);
    for (int i = 0; i < pd_count; ++i)
      ASSERT_EQ(config_add_pd(config, nqn(i), dvapi::PDT_NVME_PCI, 0, -1, 20000, i == 0 ? first_restricted : 0,
                              500 + i),
                i);
    auto led = DravoLedManager::instance(driver_);
    IPCPage page{};
    ipc_page_reset(page);
    HoldServiceLock hold;  // no service yet: the drives are made under a lock of their own
    PhysicalDriveMap drives;
    PhysicalDriveList members;
    for (int pd_id = 0; pd_id < pd_count; ++pd_id) {
      auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page,
                                       config.pd_map_v3().at(pd_id), DriveServices{});
      ASSERT_TRUE(drive);
      if (pd_id < kMembers) {
        drive->join_dg(0, false);
        members.push_back(drive);
      }
      drives.emplace(drive->guid(), drive);
    }
    const dvapi::DriveGroupConfig group =
        config_add_dg(config, dvapi::DGM_RAID5, dvapi::DGIT_DEFAULT, members);
    DravoDriveGroup dg(0, dvapi::DGM_RAID5, group.block_num(), members, &page, driver_,
                       group.flags(), group.uuid(), 0, group.rebuild_speed(), DriveServices{});
    const std::uint64_t half = dg.align_vd_blocks(dg.free_blocks() * 4096 / 3);
    ASSERT_TRUE(config_add_vd(config, dg, dg.used_blocks(), half));
    ASSERT_TRUE(config_add_vd(config, dg, dg.used_blocks() + half, half));
    if (stripe_cache)
      (*(*config.mutable_dg_map())[0].mutable_virtual_drives_map())[1].set_cache_dg_vd_id(
          stripe_cache_key(0, 0));
    if (pd_count > kSpare) (*config.mutable_hotspares())[-1].add_pd_guids(nqn(kSpare));
    ASSERT_EQ(drive_test::save_with_copies(config, drives), 0);
    stored_epoch_ = config.config_epoch();
    drives.clear();
    members.clear();
    restart_process_singletons();
  }

  // What a new server process finds: no singleton built yet, so the
  // configuration is loaded from the file again.
  void restart_process_singletons() {
    singletons_.reset();
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
  }

  // The service over the stored file, as the server run builds it.
  DravoService& make_service() {
    service_ = std::make_unique<DravoService>(driver_, get_config(),
                                              ResourceUpdateNotifier::GetInstance(), 8);
    return *service_;
  }

  // Drive objects made and torn down, by their log lines.
  int drive_lines(const char* what) const {
    int count = 0;
    for (const std::string& line : log_.lines())
      if (line.starts_with("info PD") && line.find(what) != std::string::npos) ++count;
    return count;
  }

  core_test::ShortServiceClock clock_;
  hw_test::LogCapture log_;
  std::unique_ptr<base_test::ProcessSingletonsScope> singletons_;
  DravoHandlePtr driver_;
  std::unique_ptr<DravoService> service_;
  std::uint64_t stored_epoch_ = 0;
};

}  // namespace service_test
