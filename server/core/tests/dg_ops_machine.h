// The machine the drive-group operation tests run on, rebuilt under a fresh
// root for every test: eight small NVMe controllers under the storage driver,
// the product installed, the default GPU and the process-wide singletons. The
// stored configuration names the eight drives, all unconfigured good; the
// service starts from it as the server run starts one.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "server/core/dravo_service.h"
#include "server/core/tests/process_singletons_scope.h"
#include "server/host/resource_update_notifier.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/led_manager.h"
#include "server/store/config_records.h"
#include "server/store/config_store.h"
#include "server/store/event_db.h"
#include "server/store/versions.h"

// What the tests read and set inside the service.
struct DravoServiceTestAccess {
  static PhysicalDriveMap& drives(DravoService& s) { return s.physical_drives_; }
  static DriveGroupMap& groups(DravoService& s) { return s.drive_groups_; }
  static HotspareManager& hotspares(DravoService& s) { return s.hotspare_manager_; }
  static IPCPage* page(DravoService& s) { return s.ipc_page_; }
  static dvapi::DravoConfig& config(DravoService& s) { return *s.config_; }
};

#define ASSERT_OK(call)                                         \
  do {                                                          \
    const grpc::Status status_ = (call);                        \
    ASSERT_TRUE(status_.ok()) << status_.error_code() << " " << status_.error_message() << dump_log(); \
  } while (0)

namespace dg_ops_test {

// 72 MiB namespaces: 8 MiB (2048 blocks) of data in front of the metadata reserve.
inline constexpr const char* kDgOpsMachine = R"(
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:ops0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:ops1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:ops2"}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:ops3"}
    - {id: nvme4, pci: "0000:25:00.0", slot: 5, serial: "S4", nqn: "nqn.test:ops4"}
    - {id: nvme5, pci: "0000:26:00.0", slot: 6, serial: "S5", nqn: "nqn.test:ops5"}
    - {id: nvme6, pci: "0000:27:00.0", slot: 7, serial: "S6", nqn: "nqn.test:ops6"}
    - {id: nvme7, pci: "0000:28:00.0", slot: 8, serial: "S7", nqn: "nqn.test:ops7"}
storage_driver: {present: true}
)";
inline constexpr int kDrives = 8;
inline constexpr std::uint64_t kDeviceBytes = 72ull << 20;

inline std::string nqn(int i) { return "nqn.test:ops" + std::to_string(i); }

using Access = DravoServiceTestAccess;

class DgOpsMachineTest : public sim::testing::MachineTest {
 public:
  static std::string conf_bytes() {
    std::ifstream in(plat::host_path(get_config_path()), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static dvapi::DravoConfig stored_config() {
    dvapi::DravoConfig config;
    EXPECT_TRUE(config.ParseFromString(conf_bytes()));
    return config;
  }

 protected:
  const char* machine_text() const override { return kDgOpsMachine; }

  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);
    std::string error;
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    singletons_ = std::make_unique<core_test::ProcessSingletonsScope>();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    store_unconfigured_drives();
  }

  void TearDown() override {
    if (service_) service_->Shutdown();
    service_.reset();
    driver_.reset();
    singletons_.reset();
  }

  // dravo.conf and the drives' copies: drives 0 to 7, in no group.
  void store_unconfigured_drives() {
    dvapi::DravoConfig config;
    config.set_uuid_high(0x1111);
    config.set_uuid_low(0x2222);
    config.set_config_ver(kConfigLayoutVersion);
    config.set_dravo_ver(static_cast<std::uint64_t>(parse_running_version()));
    for (int i = 0; i < kDrives; ++i)
      ASSERT_EQ(config_add_pd(config, nqn(i), dvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 500 + i), i);
    auto led = DravoLedManager::instance(driver_);
    IPCPage page{};
    ipc_page_reset(page);
    PhysicalDriveMap drives;
    for (auto& [pd_id, entry] : config.pd_map_v3()) {
      auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page, entry);
      ASSERT_TRUE(drive);
      drives.emplace(drive->guid(), drive);
    }
    ASSERT_EQ(save_config(config, &drives), 0);
    // The server starts as a new process: nothing of the writer's singletons stays.
    drives.clear();
    led.reset();
    restart_singletons();
  }
  void restart_singletons() {
    singletons_.reset();
    singletons_ = std::make_unique<core_test::ProcessSingletonsScope>();
  }

  // The service over the stored file, as the server run builds it.
  DravoService& make_service() {
    service_ = std::make_unique<DravoService>(driver_, get_config(),
                                              ResourceUpdateNotifier::GetInstance(), 8);
    return *service_;
  }
  DravoService& start_service() {
    DravoService& service = make_service();
    EXPECT_EQ(service.Initialize(), 0);
    return service;
  }
  // Shut down and start again over the file, with a fresh process's singletons.
  DravoService& restart_service() {
    EXPECT_TRUE(service_->Shutdown());
    service_.reset();
    restart_singletons();
    return start_service();
  }

  grpc::Status create(int mode, const std::vector<std::uint32_t>& pd_ids,
                      dvapi::DriveGroupCreateReply* reply = nullptr) {
    dvapi::DriveGroupCreateRequest request;
    request.set_mode(static_cast<dvapi::DriveGroupMode>(mode));
    for (const std::uint32_t id : pd_ids) request.add_pd_ids(id);
    dvapi::DriveGroupCreateReply ignored;
    return service_->CreateDG(request, reply ? *reply : ignored);
  }
  grpc::Status remove(const std::vector<std::uint32_t>& dg_ids,
                      dvapi::DriveGroupDeleteReply* reply = nullptr) {
    dvapi::DriveGroupDeleteRequest request;
    for (const std::uint32_t id : dg_ids) request.add_dg_ids(id);
    dvapi::DriveGroupDeleteReply ignored;
    return service_->DeleteDG(request, reply ? *reply : ignored);
  }

  std::shared_ptr<DravoPhysicalDrive> drive(int i) { return Access::drives(*service_).at(nqn(i)); }
  IPCPage& page() { return *Access::page(*service_); }

  std::vector<sim::RecordedCommand> driver_commands(std::uint32_t code) const {
    std::vector<sim::RecordedCommand> matching;
    for (auto& command : sim::storage_driver()->commands())
      if (command.code == code) matching.push_back(command);
    return matching;
  }

  // The stored events of `code`, oldest first.
  static std::vector<EventRecord> events(int code) {
    std::vector<EventRecord> all, matching;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, std::numeric_limits<std::uint32_t>::max(), 0, all), 0);
    for (auto& event : all)
      if (event.event_type == code) matching.push_back(event);
    return matching;
  }

  std::string dump_log() const {
    std::string all;
    for (const auto& line : log_.lines()) all += line + "\n";
    return all;
  }

  hw_test::LogCapture log_;
  std::unique_ptr<core_test::ProcessSingletonsScope> singletons_;
  DravoHandlePtr driver_;
  std::unique_ptr<DravoService> service_;
};

}  // namespace dg_ops_test
