// The service machine with eight NVMe controllers, for the drive-group
// operations: the stored configuration names the eight drives, all
// unconfigured good; a test starts the service from it as the server run
// starts one.
#pragma once

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/nvml.h"
#include "server/core/tests/service_machine.h"
#include "server/base/state_names.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/store/event_db.h"
#include "server/store/versions.h"

#define ASSERT_OK(call)                                                               \
  do {                                                                                \
    const grpc::Status status_ = (call);                                              \
    ASSERT_TRUE(status_.ok()) << status_.error_code() << " " << status_.error_message(); \
  } while (0)

namespace dg_ops_test {

using service_test::nqn;
using Access = DravoServiceTestAccess;

// 72 MiB namespaces: 8 MiB (2048 blocks) of data in front of the metadata reserve.
inline constexpr const char* kDgOpsMachine = R"(
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:svc0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:svc1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:svc2"}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:svc3"}
    - {id: nvme4, pci: "0000:25:00.0", slot: 5, serial: "S4", nqn: "nqn.test:svc4"}
    - {id: nvme5, pci: "0000:26:00.0", slot: 6, serial: "S5", nqn: "nqn.test:svc5"}
    - {id: nvme6, pci: "0000:27:00.0", slot: 7, serial: "S6", nqn: "nqn.test:svc6"}
    - {id: nvme7, pci: "0000:28:00.0", slot: 8, serial: "S7", nqn: "nqn.test:svc7"}
storage_driver: {present: true}
)";
inline constexpr int kDrives = 8;
inline constexpr std::uint64_t kDeviceBytes = 72ull << 20;

class DriveGroupOps : public service_test::ServiceMachineTest {
 protected:
  const char* machine_text() const override { return kDgOpsMachine; }

  void SetUp() override {
    ServiceMachineTest::SetUp();
    if (HasFatalFailure()) return;
    // The service starts NVML once per process; the reset GPU forgot an earlier test's start.
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    store_unconfigured_drives();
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
    HoldServiceLock hold;  // no service yet: the drives are made under a lock of their own
    PhysicalDriveMap drives;
    for (auto& [pd_id, entry] : config.pd_map_v3()) {
      auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page, entry, DriveServices{});
      ASSERT_TRUE(drive);
      drives.emplace(drive->guid(), drive);
    }
    ASSERT_EQ(drive_test::save_with_copies(config, drives), 0);
    drives.clear();
    led.reset();
    restart_process_singletons();
  }

  DravoService& start_service() {
    DravoService& service = make_service();
    EXPECT_EQ(service.Initialize(), 0);
    return service;
  }
  // Shut down, then a new service over the file with a fresh process's singletons.
  DravoService& restart_service() {
    EXPECT_TRUE(service_->Shutdown());
    service_.reset();
    restart_process_singletons();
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
  grpc::Status edit(int dg_id, const std::string& attr, const std::string& val) {
    dvapi::DriveGroupEditRequest request;
    request.set_dg_id(dg_id);
    request.set_attr(attr);
    request.set_val(val);
    dvapi::DriveGroupEditReply reply;
    return service_->DriveGroupEdit(request, reply);
  }
  grpc::Status remove(const std::vector<std::uint32_t>& dg_ids,
                      dvapi::DriveGroupDeleteReply* reply = nullptr) {
    dvapi::DriveGroupDeleteRequest request;
    for (const std::uint32_t id : dg_ids) request.add_dg_ids(id);
    dvapi::DriveGroupDeleteReply ignored;
    return service_->DeleteDG(request, reply ? *reply : ignored);
  }

  std::shared_ptr<DravoPhysicalDrive> drive(int i) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(*service_);
    return Access::drives(*service_).at(nqn(i));
  }
  DravoDriveGroup& group(int dg_id) DRAVO_REQUIRES(service_lock) {  // for a holder of the lock
    return *Access::groups(*service_).at(dg_id);
  }
  // A group kept alive past the lock, read between operations.
  std::shared_ptr<DravoDriveGroup> shared_group(int dg_id) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(*service_);
    return Access::groups(*service_).at(dg_id);
  }
  std::size_t group_count() DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(*service_);
    return Access::groups(*service_).size();
  }
  IPCPage& page() { return *Access::page(*service_); }
  // The record the service works on.
  static dvapi::DravoConfig& live_config() { return *get_config(); }

  // How many requests of `code` reached the driver.
  static std::size_t driver_requests(std::uint32_t code) {
    const auto all = sim::storage_driver()->commands();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [code](const auto& c) { return c.code == code; }));
  }

  // The stored events of `code`, oldest first.
  static std::vector<EventRecord> events(int code) {
    std::vector<EventRecord> all, matching;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, std::numeric_limits<std::uint32_t>::max(), 0, all), 0);
    for (auto& event : all)
      if (event.event_type == code) matching.push_back(event);
    return matching;
  }
};

}  // namespace dg_ops_test
