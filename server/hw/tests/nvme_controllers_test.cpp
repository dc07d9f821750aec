/*
 * Lists controllers by owning driver and looks up what is known of each: Identify data, NQN, path,
 * PCI location and NUMA node. Results are compared with the fixture's machine text or with the
 * machine itself. The flag given to listings and lookups picks the storage driver's controllers
 * when true and the inbox driver's when false. Across the queries, -2 means the device was not
 * found or did not open, and -22 that an opened device failed to answer.
 */
#include "server/hw/nvme/nvme_controllers.h"

#include <gtest/gtest.h>

#include "server/hw/pci/pci_location.h"
#include "server/hw/tests/hw_machine.h"

namespace hw_test {
namespace {

class NvmeControllers : public HwMachineTest {};

TEST_F(NvmeControllers, ListedByOwningDriver) {
  std::set<std::string> inbox, dravo;
  EXPECT_EQ(dravo_os_nvme_list(inbox, false), 0);
  EXPECT_EQ(dravo_os_nvme_list(dravo, true), 0);
  // nvme4 runs under another maker's driver and the storage driver's own
  // device is no controller: neither is listed.
  EXPECT_EQ(inbox, (std::set<std::string>{controller_path("nvme0"), controller_path("nvme1"),
                                          controller_path("nvme3")}));
  EXPECT_EQ(dravo, std::set<std::string>{controller_path("nvme2")});
}

// nvme1 still belongs to the inbox driver, but only nvme0 and nvme3 are left to list.
TEST_F(NvmeControllers, InactiveInterfaceIsSkipped) {
  machine().set_interface_active("nvme1", false);
  std::set<std::string> inbox;
  EXPECT_EQ(dravo_os_nvme_list(inbox, false), 0);
  EXPECT_EQ(inbox.count(controller_path("nvme1")), 0u);
  EXPECT_EQ(inbox.size(), 2u);
}

TEST_F(NvmeControllers, InfoOfControllerAndDiskPaths) {
  // Filled with non-zero values to show that the call resets them: queue_len to the "not read"
  // marker and the other four to 0.
  NvmeCapabilityInfo caps{1, 2, 3, 4, 5};
  NvmeInfo info;
  ASSERT_EQ(dravo_os_nvme_get_info(controller_path("nvme1"), info, &caps), 0);
  EXPECT_EQ(info.nqn, "nqn.test:ctrl1");
  // Identify text keeps its blank padding: 18 + 22 = 40 characters of model, 4 + 16 = 20 of serial
  // and 8 of firmware revision.
  EXPECT_EQ(info.model, "Dravo Sim NVMe SSD" + std::string(22, ' '));
  EXPECT_EQ(info.serial, "SER1" + std::string(16, ' '));
  EXPECT_EQ(info.firmware_rev, "1.0.0   ");
  // This controller has 4 KiB blocks, so 64 MiB is 16384 blocks. Counting them as 512-byte blocks
  // would give 8 MiB.
  EXPECT_EQ(info.bytes, 64u << 20);
  EXPECT_EQ(info.transport, "pcie");
  EXPECT_EQ(caps.queue_len, kNvmeCapabilitiesNotRead);
  EXPECT_EQ(caps.mdts + caps.lba_shift + caps.mpsmin + caps.timeout_ms, 0u);

  NvmeInfo through_disk;
  ASSERT_EQ(dravo_os_nvme_get_info(disk_path("nvme1"), through_disk), 0);
  EXPECT_EQ(through_disk.nqn, info.nqn);
  // A disk that is no NVMe namespace answers no NVMe query.
  EXPECT_EQ(dravo_os_nvme_get_info(disk_path("scsi0"), through_disk), -22);
}

// A controller without an NQN of its own gets the built form, without the
// model number's trailing blanks.
TEST_F(NvmeControllers, ControllerWithoutNqn) {
  NvmeInfo info;
  ASSERT_EQ(dravo_os_nvme_get_info(controller_path("nvme3"), info), 0);
  // The two vendor ids in hex, 144d and 144e, then the serial padded to its full 20 characters,
  // then the model.
  EXPECT_EQ(info.nqn, "nqn.2014.08.org.nvmexpress:144d144eSER3                Blank NQN");
  std::string path;
  // The lookup arrives at the same built name, so a controller without an NQN can still be found
  // by one.
  EXPECT_EQ(get_devpath_by_nqn(info.nqn, path, false), 0);
  EXPECT_EQ(path, controller_path("nvme3"));
}

TEST_F(NvmeControllers, NamespaceIdentifyFailureKeepsTheNqn) {
  // Query 1 identifies the controller and query 2 the namespace. The NQN is already filled in when
  // the second fails, so a caller may see it along with the -22.
  machine().controller("nvme0")->faults().fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 2, plat::ERROR_IO_DEVICE);
  NvmeInfo info;
  EXPECT_EQ(dravo_os_nvme_get_info(controller_path("nvme0"), info), -22);
  EXPECT_EQ(info.nqn, "nqn.test:ctrl0");
  EXPECT_EQ(dravo_os_nvme_get_info("\\\\?\\pci#ven_none#0", info), -2);
}

TEST_F(NvmeControllers, DevpathByNqnPerOwner) {
  std::string path;
  // Trailing blanks in the NQN asked for are ignored.
  EXPECT_EQ(get_devpath_by_nqn("nqn.test:ctrl1  ", path, false), 0);
  EXPECT_EQ(path, controller_path("nvme1"));
  EXPECT_EQ(get_devpath_by_nqn("nqn.test:ctrl1", path, true), -2);
  EXPECT_EQ(get_devpath_by_nqn("nqn.test:ctrl2", path, true), 0);
  EXPECT_EQ(path, controller_path("nvme2"));
  for (bool dravo : {false, true}) {
    EXPECT_EQ(get_devpath_by_nqn("nqn.test:other", path, dravo), -2);
    // "nqn.test:ctrl" is a prefix of several NQNs here and must match none, since whole names are
    // compared.
    EXPECT_EQ(get_devpath_by_nqn("nqn.test:ctrl", path, dravo), -2);
  }
}

// One listing gives the same path per NQN as a lookup each, for the owner asked.
TEST_F(NvmeControllers, PathsOfEveryControllerAtOnce) {
  NvmeControllerPaths inbox, dravo;
  ASSERT_EQ(inbox.build(false), 0);
  ASSERT_EQ(dravo.build(true), 0);
  for (const char* nqn : {"nqn.test:ctrl0", "nqn.test:ctrl1  ", "nqn.test:ctrl2", "nqn.test:none"}) {
    for (const NvmeControllerPaths* paths : {&inbox, &dravo}) {
      std::string path;
      // The single lookup is the reference: find has to return null exactly when it fails, and the
      // same path when it succeeds.
      const bool found = get_devpath_by_nqn(nqn, path, paths == &dravo) == 0;
      ASSERT_EQ(paths->find(nqn) != nullptr, found) << nqn;
      if (found) {
        EXPECT_EQ(*paths->find(nqn), path) << nqn;
      }
    }
  }
  // Without these two checks the loop would also pass if listing and lookup both found nothing.
  EXPECT_NE(inbox.find("nqn.test:ctrl1"), nullptr);
  EXPECT_NE(dravo.find("nqn.test:ctrl2"), nullptr);
}

TEST_F(NvmeControllers, LocationsOfControllerAndSlot) {
  std::uint64_t location = 0;
  ASSERT_EQ(get_bdf_by_devpath(controller_path("nvme0"), location), 0);
  EXPECT_EQ(format_pci_location(location), "0000:21:00.0");
  ASSERT_EQ(get_bdf_by_devpath(controller_path("nvme2"), location), 0);
  EXPECT_EQ(format_pci_location(location), "0001:31:00.0");
  ASSERT_EQ(get_slot_bdf_by_devpath(controller_path("nvme2"), location), 0);
  EXPECT_EQ(format_pci_location(location), machine().controller("nvme2")->config().port.text());
  // The slot query gives the location of the port, which must not be mistaken for the controller's
  // own.
  EXPECT_NE(format_pci_location(location), "0001:31:00.0");

  EXPECT_EQ(get_slot_bdf_by_devpath("\\\\?\\pci#ven_none#0", location), -2);
  machine().faults().fail_nth("SetupDiOpenDeviceInterface", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(get_bdf_by_devpath(controller_path("nvme0"), location), -2);
}

TEST_F(NvmeControllers, NumaNodes) {
  // 7 is no node of this machine, so an output left unwritten would show.
  int node = 7;
  EXPECT_EQ(get_numa_node_by_devpath(controller_path("nvme1"), node), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_devpath(controller_path("nvme2"), node), 0);  // under the storage driver
  // nvme2 names no node in the machine text and reads as 0; -1 is kept for a device that cannot be
  // found.
  EXPECT_EQ(node, 0);
  node = 7;
  EXPECT_EQ(get_numa_node_by_devpath("\\\\?\\pci#ven_none#0", node), -2);
  EXPECT_EQ(node, -1);
}

}  // namespace
}  // namespace hw_test
