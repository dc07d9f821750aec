// The machine the drive-group tests run on, rebuilt under a fresh root for
// every test: four small NVMe controllers under the storage driver, the
// product installed (configuration and event log), the process-wide
// singletons, and, on request, the GPU with its DMA space, tables and control
// page, as the service sets them up.
#pragma once

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nvml.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "platform/sim/machine_file.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/base/resource_update_notifier.h"
#include "server/base/tests/hold_service_lock.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/drive/drive_group.h"
#include "server/drive/fake_drive.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/gpu/gpu_tables.h"
#include "server/hw/tests/gpu_host_fixture.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/led_manager.h"
#include "server/store/event_db.h"

namespace dg_test {

// 72 MiB namespaces: 8 MiB (2048 blocks) of data in front of the metadata reserve.
inline constexpr const char* kDgMachine = R"(
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:dg0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:dg1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:dg2"}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:dg3"}
storage_driver: {present: true}
)";

inline std::string member_nqn(int i) { return "nqn.test:dg" + std::to_string(i); }

// A virtual drive's record as the configuration makes it.
inline dvapi::VirtualDriveConfig vd_config(const DravoDriveGroup& dg, int vd_id,
                                           std::uint64_t blocks) {
  dvapi::VirtualDriveConfig config;
  config.set_dg_id(dg.dg_id());
  config.set_vd_id(vd_id);
  config.set_nqn("nqn.test:vd" + std::to_string(dg.dg_id()) + "-" + std::to_string(vd_id));
  config.set_model("DRAVO Virtual Drive");
  config.set_serial(dg.make_vd_serial(vd_id, blocks));
  config.set_fw_rev("1.0");
  config.set_block_num(blocks);
  config.set_block_offset(dg.used_blocks());
  config.set_uuid(100 + static_cast<std::uint64_t>(vd_id));
  return config;
}

class DgMachineTest : public sim::testing::MachineTest {
 protected:
  const char* machine_text() const override { return kDgMachine; }

  void SetUp() override {
    MachineTest::SetUp();
    std::string error;
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
    services_.events = DravoEventDB::instance();
    services_.notifier = ResourceUpdateNotifier::GetInstance();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    led_ = std::make_shared<DravoLedManager>(driver_, DravoLedManager::Lighter::kManual);
    ipc_page_reset(plain_page_);
    ipc_ = &plain_page_;
  }

  void TearDown() override {
    drives_.clear();
    if (dma_) gpu_free_tables();
    dma_.reset();
    gpu_.reset();
    led_.reset();
    driver_.reset();
    services_ = {};
    singletons_.reset();
  }

  // The GPU, the DMA space and the tables; the control page becomes the DMA one.
  void set_up_gpu() {
    ASSERT_EQ(sim::gpu().reset(hw_test::default_gpu_section()), 0);
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    gpu_ = GPUDevice::create(driver_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = SetupHostDMA(driver_, gpu_);
    ASSERT_TRUE(dma_);
    ASSERT_EQ(gpu_upload_tables(dma_->dma_pool(), dma_->addr_offs(), dma_->bar1_record()), 0);
    ipc_ = static_cast<IPCPage*>(dma_->ipc_page().host);
    ipc_page_reset(*ipc_);
  }

  // The NVMe PCIe drive of controller `i`, a member of group `dg_id` (-1 none).
  // The helpers that make drive objects need the service lock (HoldServiceLock),
  // as the service makes them under its own.
  std::shared_ptr<DravoPhysicalDrive> nvme_drive(int i, int dg_id = 0)
      DRAVO_REQUIRES(service_lock) {
    dvapi::PhysicalDriveConfig config;
    config.set_pd_type(dvapi::PDT_NVME_PCI);
    config.set_guid(member_nqn(i));
    config.set_pd_id(i);
    config.set_dg_id(-1);
    auto drive = CreatePhysicalDrive(driver_, dma_, gpu_, led_, ipc_, config, services_);
    EXPECT_TRUE(drive);
    if (drive && dg_id >= 0) drive->join_dg(dg_id, false);
    drives_.push_back(drive);
    return drive;
  }

  // A test drive of the driver's own, its state set by its flags.
  std::shared_ptr<DravoPhysicalDrive> fake_drive(int pd_id, std::uint32_t flags)
      DRAVO_REQUIRES(service_lock) {
    dvapi::PhysicalDriveConfig config;
    config.set_pd_type(dvapi::PDT_FAKE);
    config.set_guid("fake-" + std::to_string(pd_id));
    config.set_pd_id(pd_id);
    config.set_dg_id(0);
    config.set_flags(flags);
    auto drive = CreatePhysicalDrive(driver_, dma_, gpu_, led_, ipc_, config, services_);
    EXPECT_TRUE(drive);
    drives_.push_back(drive);
    return drive;
  }

  PhysicalDriveList nvme_members(int count, int dg_id = 0) DRAVO_REQUIRES(service_lock) {
    PhysicalDriveList members;
    for (int i = 0; i < count; ++i) members.push_back(nvme_drive(i, dg_id));
    return members;
  }

  // The group's size over its members' data areas.
  static std::uint64_t group_blocks(int mode, const PhysicalDriveList& members) {
    std::uint64_t smallest = ~0ull;
    for (const auto& m : members) smallest = std::min(smallest, m->sects() / 8);
    const auto n = static_cast<std::uint64_t>(members.size());
    switch (mode) {
      case dvapi::DGM_RAID1: return smallest;
      case dvapi::DGM_RAID10: return smallest * n / 2;
      case dvapi::DGM_RAID5: return smallest * (n - 1);
      case dvapi::DGM_RAID6: return smallest * (n - 2);
      default: return smallest * n;
    }
  }

  std::shared_ptr<DravoDriveGroup> create_group(int mode, PhysicalDriveList members,
                                                std::uint32_t stored_flags, int init_type,
                                                bool may_dealloc, std::int64_t sync_pos = 0)
      DRAVO_REQUIRES(service_lock) {
    const std::uint64_t blocks = group_blocks(mode, members);
    // The creation lends the caller's lock to its member resets, as the service's holder does.
    return DravoDriveGroup::create(0, mode, blocks, std::move(members), ipc_, driver_, stored_flags,
                                   7, sync_pos, init_type, dvapi::RBS_NORMAL, may_dealloc, services_);
  }

  std::vector<sim::RecordedCommand> driver_commands(std::uint32_t code) const {
    std::vector<sim::RecordedCommand> matching;
    for (auto& command : sim::storage_driver()->commands())
      if (command.code == code) matching.push_back(command);
    return matching;
  }

  hw_test::LogCapture log_;
  std::unique_ptr<base_test::ProcessSingletonsScope> singletons_;
  DravoHandlePtr driver_;
  std::shared_ptr<DravoLedManager> led_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage plain_page_{};
  IPCPage* ipc_ = nullptr;
  std::vector<std::shared_ptr<DravoPhysicalDrive>> drives_;
  DriveServices services_;  // what the drives and groups made here are handed
};

}  // namespace dg_test
