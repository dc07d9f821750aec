// The machine the hardware-interface tests run on, rebuilt under a fresh root
// for every test: several NVMe controllers (one already under the storage
// driver, one under another maker's driver, one without an NQN of its own, one
// with 4 KiB blocks), a SATA boot disk holding C:, a SCSI disk with an NAA WWID
// and a volume spanning it and the first controller's namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine/tests/machine_fixture.h"
#include "platform/win32_storage_ioctl.h"

namespace hw_test {

inline constexpr const char* kHwMachine = R"(
nvme:
  defaults: {size: 64MiB, io_queues: 8, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "SER0", nqn: "nqn.test:ctrl0"}
    - {id: nvme1, pci: "0000:23:00.0", slot: 2, serial: "SER1", nqn: "nqn.test:ctrl1", numa_node: 1, lba_shift: 12}
    - {id: nvme2, pci: "0001:31:00.0", slot: 3, serial: "SER2", nqn: "nqn.test:ctrl2", owner: dravo}
    - {id: nvme3, pci: "0000:25:00.0", slot: 4, serial: "SER3", nqn: "", model: "Blank NQN", vendor_id: 0x144d, subsystem_vendor_id: 0x144e}
    - {id: nvme4, pci: "0000:27:00.0", slot: 5, serial: "SER4", nqn: "nqn.test:other", owner: other}
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 256MiB, wwid: "naa.50014ee0d5a1b001"}
  - {id: scsi0, product: "Data Disk", size: 128MiB, wwid: "naa.5000c500a0b1c201"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
  - {letter: E, guid: "{66666666-7777-8888-9999-000000000000}", disks: [scsi0, nvme0]}
)";

class HwMachineTest : public sim::testing::MachineTest {
 protected:
  const char* machine_text() const override { return kHwMachine; }

  std::string disk_path(const std::string& id) { return machine().disk(id)->interface_path(); }

  // The storage-port interface path of a controller.
  std::string controller_path(const std::string& id) {
    for (const sim::DeviceNode& node : machine().device_tree())
      if (node.controller_id == id) return node.interface_path;
    return {};
  }

  // A disk the storage driver exports, as its virtual drives are: vendor
  // "DRAVO", a friendly name beginning "DRAVO" and the given designators.
  std::string add_dravo_disk(const std::string& id, std::vector<sim::DesignatorConfig> designators,
                             const std::string& vendor = "DRAVO") {
    auto image = sim::ImageStore::open(root_ / (id + ".img"), 16 << 20);
    sim::DiskIdentity identity{vendor, "Virtual Drive", "1.0", id, plat::BusTypeScsi,
                               std::move(designators), "DRAVO Virtual Drive"};
    auto disk = std::make_shared<sim::Disk>(id, identity, image, 512, 0);
    EXPECT_EQ(machine().add_disk(disk), 0);
    return disk->interface_path();
  }

  static sim::DesignatorConfig t10(const std::string& bytes) {
    return {plat::StorageIdTypeVendorId, plat::StorageIdAssocDevice, plat::StorageIdCodeSetAscii,
            bytes};
  }

  // Volume GUID paths of the fixture, as FindFirstVolume gives them.
  static constexpr const char* kVolumeC = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\";
  static constexpr const char* kVolumeE = "\\\\?\\Volume{66666666-7777-8888-9999-000000000000}\\";
};

}  // namespace hw_test
