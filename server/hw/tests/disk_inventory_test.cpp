/*
 * Checks the inventory that list_disks builds: controllers keyed by NQN, each with its namespaces
 * and attributes, and an index from WWID to namespace. The tests change the simulated machine
 * first, by failing requests, moving controllers to another driver or using another machine text,
 * and then compare the maps. The last group covers get_pd_guid_by_devpath, which turns one disk
 * path into an identity and a drive type.
 */
#include "server/hw/disks/disk_inventory.h"

#include <gtest/gtest.h>

#include "platform/sim/machine_file.h"
#include "server/hw/disks/disk_discovery.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/tests/hw_machine.h"
#include "server/hw/tests/log_capture.h"

namespace hw_test {
namespace {

class DiskInventoryTest : public HwMachineTest {};

// The inbox driver's NVMe disks only: nvme2 (storage driver) has no disk,
// nvme4 (another maker's driver) has one but no inbox controller to locate.
TEST_F(DiskInventoryTest, ListsTheInboxDriversNvmeDisks) {
  LogCapture log;
  DiskInventory inventory;
  ASSERT_EQ(list_disks(inventory), 0);
  ASSERT_EQ(inventory.controllers.size(), 3u);
  // The disk without an inbox controller costs a warning, not the listing: list_disks still
  // returned 0.
  EXPECT_TRUE(log.has("warning Failed to get slot bdf: nqn.test:other"));

  const NvmeCtrlInfo& c = inventory.controllers.at("nqn.test:ctrl1");
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.nqn, "nqn.test:ctrl1");
  EXPECT_EQ(c.model, "Dravo Sim NVMe SSD");  // the disk's product id, not the padded model number
  // Serial and firmware revision keep the space padding of their fixed NVMe fields: 4 + 16 = 20
  // characters here, 5 + 3 = 8 below. Code that compares them must allow for it.
  EXPECT_EQ(c.serial, "SER1" + std::string(16, ' '));
  EXPECT_EQ(c.firmware_rev, "1.0.0   ");
  ASSERT_EQ(c.namespaces.size(), 1u);
  const NvmeNsEntry& ns = c.namespaces.at(1);
  EXPECT_EQ(ns.kind, "ns");
  EXPECT_EQ(ns.nsid, 1);
  EXPECT_EQ(ns.size_bytes, 64u << 20);
  EXPECT_EQ(ns.dev_path, disk_path("nvme1"));
  EXPECT_EQ(ns.wwid.rfind("eui.", 0), 0u);
  ASSERT_EQ(c.attributes.size(), 1u);
  const NvmeCtrlAttr& a = c.attributes.at("ctrl");
  EXPECT_EQ(a.kind, "ctrl");
  EXPECT_EQ(a.bdf, "0000:23:00.0");
  EXPECT_EQ(a.transport, "pcie");
  EXPECT_EQ(a.dev_path, disk_path("nvme1"));
  EXPECT_EQ(a.numa_node, 1);
  EXPECT_EQ(a.controller_path, controller_path("nvme1"));
  // The accessors give the values of the "ctrl" attribute entry checked above.
  EXPECT_EQ(c.slot_bdf(), "0000:23:00.0");
  EXPECT_EQ(c.numa_node(), 1);
  EXPECT_EQ(c.controller_path(), controller_path("nvme1"));
  EXPECT_FALSE(c.is_not_pcie());

  // The index holds keys, not pointers: the NQN leads to the controller and the nsid to the
  // namespace within it, so a lookup by WWID takes both steps.
  const NvmeNsRef& ref = inventory.namespaces_by_wwid.at(ns.wwid);
  EXPECT_EQ(ref.nqn, "nqn.test:ctrl1");
  EXPECT_EQ(ref.nsid, 1);
  // One namespace for each of the three controllers, each under a WWID of its own.
  EXPECT_EQ(inventory.namespaces_by_wwid.size(), 3u);
}

TEST_F(DiskInventoryTest, EntriesWithoutAttributes) {
  // Without a "ctrl" entry the NUMA node is -1, which cannot be mistaken for node 0, and a
  // controller with no known transport counts as not PCIe.
  const NvmeCtrlInfo bare;
  EXPECT_EQ(bare.slot_bdf(), "");
  EXPECT_EQ(bare.numa_node(), -1);
  EXPECT_EQ(bare.controller_path(), "");
  EXPECT_TRUE(bare.is_not_pcie());
}

// The identify of a disk, its WWID and its model each come in through the
// same query request: the third one on nvme0's disk reads the WWID.
TEST_F(DiskInventoryTest, DiskWithoutWwidIsIndexedUnderTheEmptyText) {
  machine().disk("nvme0")->faults().fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 3, plat::ERROR_IO_DEVICE);
  DiskInventory inventory;
  ASSERT_EQ(list_disks(inventory), 0);
  // A failed WWID query does not drop the disk; its controller and namespace are listed all the
  // same.
  EXPECT_EQ(inventory.controllers.at("nqn.test:ctrl0").namespaces.at(1).wwid, "");
  EXPECT_EQ(inventory.namespaces_by_wwid.at("").nqn, "nqn.test:ctrl0");
}

TEST_F(DiskInventoryTest, DiskWithoutLengthIsLeftOut) {
  // The length is the one value get_disk_identity cannot do without, so this single failure
  // removes nvme0 and leaves the other two controllers.
  machine().disk("nvme0")->faults().fail_nth("IOCTL_DISK_GET_LENGTH_INFO", 1, plat::ERROR_IO_DEVICE);
  DiskInventory inventory;
  ASSERT_EQ(list_disks(inventory), 0);
  EXPECT_EQ(inventory.controllers.count("nqn.test:ctrl0"), 0u);
  EXPECT_EQ(inventory.controllers.size(), 2u);
}

TEST_F(DiskInventoryTest, NoNvmeDiskLeavesTheInventoryAsItWas) {
  // A controller under the storage driver exposes no disk. nvme2 is there already, so moving these
  // four leaves no NVMe disk at all.
  for (const char* id : {"nvme0", "nvme1", "nvme3", "nvme4"})
    ASSERT_EQ(machine().set_owner(id, sim::ControllerOwner::Dravo), 0);
  DiskInventory inventory;
  // Entries put in beforehand show whether the call clears the maps when it finds nothing; both
  // must still have size 1.
  inventory.controllers["nqn.kept"].nqn = "nqn.kept";
  inventory.namespaces_by_wwid["eui.kept"] = {"nqn.kept", 1};
  ASSERT_EQ(list_disks(inventory), 0);
  EXPECT_EQ(inventory.controllers.size(), 1u);
  EXPECT_EQ(inventory.namespaces_by_wwid.size(), 1u);
}

class SameNqnTwice : public HwMachineTest {
  const char* machine_text() const override {
    return R"(
nvme:
  defaults: {size: 16MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: a, pci: "0000:21:00.0", slot: 1, serial: "A", nqn: "nqn.test:twin"}
    - {id: b, pci: "0000:23:00.0", slot: 2, serial: "B", nqn: "nqn.test:twin"}
)";
  }
};

// One entry, whose namespace and attribute entries are the later disk's; its
// controller is the one a lookup by the NQN finds, the first in path order.
TEST_F(SameNqnTwice, LaterDiskInPathOrderWins) {
  DiskInventory inventory;
  ASSERT_EQ(list_disks(inventory), 0);
  ASSERT_EQ(inventory.controllers.size(), 1u);
  // The paths themselves are compared, so the test need not assume that b sorts after a.
  const std::string later = std::max(disk_path("a"), disk_path("b"));
  const NvmeCtrlInfo& c = inventory.controllers.at("nqn.test:twin");
  EXPECT_EQ(c.namespaces.at(1).dev_path, later);
  EXPECT_EQ(c.attributes.at("ctrl").dev_path, later);
  std::string looked_up;
  ASSERT_EQ(get_devpath_by_nqn("nqn.test:twin", looked_up, false), 0);
  // The controller path therefore need not belong to the disk named by dev_path: the two follow
  // different rules when an NQN occurs twice.
  EXPECT_EQ(c.controller_path(), looked_up);
}

TEST_F(DiskInventoryTest, IdentityOfADiskPath) {
  std::string identity;
  dvapi::PhysicalDriveType type = dvapi::PDT_UNKNOWN;
  ASSERT_EQ(get_pd_guid_by_devpath(disk_path("nvme0"), identity, type), 0);
  EXPECT_EQ(identity, "nqn.test:ctrl0");
  EXPECT_EQ(type, dvapi::PDT_NVME_PCI);

  std::string upper = disk_path("nvme1");
  // An upper-case path must still find its disk, so paths are matched without regard to letter
  // case. The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(get_pd_guid_by_devpath(upper, identity, type), 0);
  EXPECT_EQ(identity, "nqn.test:ctrl1");

  // A disk that is not NVMe has no NQN and is identified by its WWID instead.
  ASSERT_EQ(get_pd_guid_by_devpath(disk_path("scsi0"), identity, type), 0);
  EXPECT_EQ(identity, "naa.5000C500A0B1C201");
  EXPECT_EQ(type, dvapi::PDT_SCSI);
}

TEST_F(DiskInventoryTest, StorageDriverDiskIsRefused) {
  const std::string vd = add_dravo_disk("vd0", {t10("DRAVO   nqn.test:vd0")});
  // Preset values show that a refusal writes neither output. The code tells the cases apart: -22
  // for a storage driver disk, -2 for a path that names no disk.
  std::string identity = "untouched";
  dvapi::PhysicalDriveType type = dvapi::PDT_FAKE;
  EXPECT_EQ(get_pd_guid_by_devpath(vd, identity, type), -22);
  EXPECT_EQ(identity, "untouched");
  EXPECT_EQ(type, dvapi::PDT_FAKE);
  EXPECT_EQ(get_pd_guid_by_devpath("\\\\?\\scsi#disk&ven_none#0", identity, type), -2);
}

class DefaultMachine : public HwMachineTest {
  const char* machine_text() const override { return sim::default_machine_text().data(); }
};

// The machine dravo_server starts on out of the box: two other disks and
// eight NVMe controllers under the inbox driver, each in the inventory.
TEST_F(DefaultMachine, EverythingIsFound) {
  DiskPathSet others;
  enum_all_disk_interfaces(others);
  EXPECT_EQ(others, (DiskPathSet{disk_path("boot"), disk_path("scsi0")}));
  DiskInventory inventory;
  ASSERT_EQ(list_disks(inventory), 0);
  EXPECT_EQ(inventory.controllers.size(), 8u);
  // Node 1 differs from both node 0 and the -1 of an entry without attributes, so it must have
  // been read from the machine.
  EXPECT_EQ(inventory.controllers.at("nqn.2024-01.com.dravo:sim-nvme-4").numa_node(), 1);
}

}  // namespace
}  // namespace hw_test
