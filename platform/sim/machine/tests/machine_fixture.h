// A small machine under a fresh root folder, rebuilt for every test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/device_events.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"

namespace sim::testing {

// Two small NVMe controllers (the second under the storage driver), a SCSI
// disk, a boot disk with volume C: and a volume spanning the SCSI disk and
// the first controller's namespace.
inline constexpr const char* kTestMachine = R"(
system:
  cpu_brand: "Test CPU Xeon(R) Gold 6348 @ 2.60GHz"
  windows_build: 26100
  windows_revision: 7
nvme:
  defaults: {size: 64MiB, io_queues: 8, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "TSER0", nqn: "nqn.test:ctrl0"}
    - {id: nvme1, pci: "0001:31:00.0", slot: 2, serial: "TSER1", nqn: "", owner: dravo, npem: false, numa_node: 1}
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 256MiB, wwid: "naa.50014ee0d5a1b001"}
  - {id: scsi0, product: "Data Disk", size: 256MiB, sector_size: 4096, wwid: "naa.5000c500a0b1c201"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
  - {letter: E, guid: "{66666666-7777-8888-9999-000000000000}", disks: [scsi0, nvme0]}
)";

class MachineTest : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    std::string error;
    ASSERT_EQ(Machine::reset(machine_text(), &error), 0) << error;
    while (next_device_event(std::chrono::milliseconds(0))) {
    }
  }

  virtual const char* machine_text() const { return kTestMachine; }
  Machine& machine() { return Machine::get(); }
};

}  // namespace sim::testing
