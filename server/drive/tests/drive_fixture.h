// The machine the drive tests run on: the storage driver, the GPU with the DMA
// space and its control page, the LED manager, the installed product with a
// real event.db, and these drives:
//   nvme0 "nqn.test:pd0"  512-byte blocks       nvme1 "nqn.test:pd1"  4 KiB blocks
//   nvme2 "nqn.test:ns"   its namespace serves an NVMe-oF drive by its WWID
//   sed0 "nqn.test:sed"   a locked Opal drive whose key is "right key"
//   scsi0 a 256 MiB SCSI disk, blk0 a 128 MiB disk, boot the boot disk (C:).
// The drive clock is replaced: sleeps are counted and return at once, the
// worker's clock is `now` and its passes take 1 ms.
#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nvml.h"
#include "platform/sim/driver/command_codes.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/base/resource_update_notifier.h"
#include "server/base/tests/hold_service_lock.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/drive/drive_clock.h"
#include "server/drive/physical_drive.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/gpu/gpu_device.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/led_manager.h"
#include "server/store/event_db.h"

namespace drive_test {

inline constexpr const char* kDriveMachine = R"(
system: {cpu_brand: "Test CPU @ 3.00GHz"}
storage_driver: {present: true}
nvme:
  defaults: {size: 256MiB, io_queues: 16, queue_entries: 1024, mdts_pages: 64, timeout_ms: 5000}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "PDSER0", nqn: "nqn.test:pd0"}
    - {id: nvme1, pci: "0000:23:00.0", slot: 2, serial: "PDSER1", nqn: "nqn.test:pd1", lba_shift: 12}
    - {id: nvme2, pci: "0000:25:00.0", slot: 3, serial: "PDSER2", nqn: "nqn.test:ns"}
    - {id: sed0, pci: "0000:27:00.0", slot: 4, serial: "PDSED0", nqn: "nqn.test:sed",
       opal: {ssc: opal2, base_comid: 0x07FE, password: "right key",
              salt: 447261766f546563682d5345442d53616c742d31, iterations: 75000}}
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 256MiB, wwid: "naa.50014ee0d5a1b001"}
  - {id: scsi0, bus: scsi, product: "Data Disk", size: 256MiB, wwid: "naa.5000c500a0b1c201"}
  - {id: blk0, bus: scsi, product: "Block Disk", size: 128MiB, wwid: "naa.5000c500a0b1c202"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
)";

inline std::atomic<std::int64_t> now{1000};
inline std::atomic<int> sleeps{0};

class DriveTest : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    YAML::Node machine = YAML::Load(kDriveMachine);
    machine["gpu"] = YAML::Load(std::string(sim::default_machine_text()))["gpu"];
    std::string error;
    ASSERT_EQ(sim::Machine::reset(YAML::Dump(machine), &error), 0) << error;
    ASSERT_EQ(sim::gpu().reset(machine["gpu"]), 0);
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    now = 1000;
    sleeps = 0;
    set_drive_clock({[](int) { ++sleeps; }, [] { return now.load(); }, 1});
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    gpu_ = GPUDevice::create(driver_, 0);
    ASSERT_TRUE(gpu_);
    dma_ = SetupHostDMA(driver_, gpu_);
    ASSERT_TRUE(dma_);
    ipc_ = static_cast<IPCPage*>(dma_->ipc_page().host);
    led_ = DravoLedManager::instance(driver_);
    ASSERT_TRUE(events());
  }
  void TearDown() override {
    set_drive_clock(default_drive_clock());
    if (HasFailure())
      for (const std::string& line : log_.lines()) std::cerr << line << "\n";
  }

  static dvapi::PhysicalDriveConfig config(int type, const std::string& guid, int pd_id = 3,
                                           std::uint32_t flags = 0) {
    dvapi::PhysicalDriveConfig record;
    record.set_pd_type(static_cast<dvapi::PhysicalDriveType>(type));
    record.set_guid(guid);
    record.set_pd_id(pd_id);
    record.set_dg_id(-1);
    record.set_flags(flags);
    record.set_rebuild_pos(~0ull);
    record.set_timeout_ms(3000);
    return record;
  }
  // The tests make and change their drives under the service lock, as the
  // service does: here one of their own (HoldServiceLock).
  std::shared_ptr<DravoPhysicalDrive> create(const dvapi::PhysicalDriveConfig& record)
      DRAVO_REQUIRES(service_lock) {
    const DriveServices services{nullptr, events(), ResourceUpdateNotifier::GetInstance()};
    return CreatePhysicalDrive(driver_, dma_, gpu_, led_, ipc_, record, services);
  }
  std::shared_ptr<DravoPhysicalDrive> nvme(const std::string& nqn = "nqn.test:pd0",
                                           std::uint32_t flags = 0) DRAVO_REQUIRES(service_lock) {
    return create(config(dvapi::PDT_NVME_PCI, nqn, 3, flags));
  }
  std::shared_ptr<DravoPhysicalDrive> scsi() DRAVO_REQUIRES(service_lock) {
    return create(config(dvapi::PDT_SCSI, "naa.5000C500A0B1C201"));
  }
  std::shared_ptr<DravoPhysicalDrive> block() DRAVO_REQUIRES(service_lock) {
    return create(config(dvapi::PDT_GENERIC_BLK, "dravo.blk:" + disk_path("blk0")));
  }
  static std::string disk_path(const std::string& id) {
    return sim::Machine::get().disk(id)->interface_path();
  }
  static std::shared_ptr<sim::NvmeController> controller(const std::string& id) {
    return sim::Machine::get().controller(id);
  }
  static std::shared_ptr<DravoEventDB> events() { return DravoEventDB::instance(); }
  // Commands the driver took with that name.
  static int driver_commands(std::string_view name);

  base_test::ProcessSingletonsScope singletons_;
  hw_test::LogCapture log_;
  DravoHandlePtr driver_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage* ipc_ = nullptr;
  std::shared_ptr<DravoLedManager> led_;
};

inline int DriveTest::driver_commands(std::string_view name) {
  int count = 0;
  for (const sim::RecordedCommand& command : sim::storage_driver()->commands())
    if (sim::driver::command_name(command.code) == name) ++count;
  return count;
}

}  // namespace drive_test
