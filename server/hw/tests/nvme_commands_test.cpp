/*
 * Sends Identify, SMART, write cache and deallocate requests by device path and checks the decoded
 * answers. Several tests go through a disk path and a controller path in turn, since both must
 * reach the same controller. Failures are injected into a chosen IOCTL, which shows the error
 * returned and what is left in the caller's output.
 */
#include "server/hw/nvme/nvme_path_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/hw/disks/disk_raw_io.h"
#include "server/hw/tests/hw_machine.h"

namespace hw_test {
namespace {

// The controller "plain" keeps the simulator's defaults, while "rich" sets its own bits. Its oncs
// of 0xd is 1 + 4 + 8: compare, dataset management and write zeroes. Its oacs of 0x8 is namespace
// management.
class NvmeCommands : public HwMachineTest {
  const char* machine_text() const override {
    return R"(
nvme:
  defaults: {size: 16MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: plain, pci: "0000:21:00.0", slot: 1, serial: "P", nqn: "nqn.test:plain"}
    - {id: rich, pci: "0000:23:00.0", slot: 2, serial: "R", nqn: "nqn.test:rich", oacs: 0x8, oncs: 0xd, vwc: false, dlfeat: 0}
)";
  }
};

TEST_F(NvmeCommands, CapabilityWord) {
  // Starts non-zero because the call must replace the word, not add bits to it. The second call
  // likewise has to drop the bits that "plain" left behind.
  std::uint64_t word = 99;
  ASSERT_EQ(nvme_identify_by_devpath(disk_path("plain"), word), 0);
  EXPECT_EQ(word, kNvmeCapDatasetManagement | kNvmeCapDeallocReadsZeros | kNvmeCapVolatileWriteCache);
  ASSERT_EQ(nvme_identify_by_devpath(controller_path("rich"), word), 0);
  EXPECT_EQ(word, kNvmeCapNamespaceManagement | kNvmeCapDatasetManagement | kNvmeCapWriteZeroes |
                      kNvmeCapCompare);
}

TEST_F(NvmeCommands, ControllerBitsSurviveAFailedNamespaceIdentify) {
  // The first query identifies the controller, the second the namespace. Losing the second costs
  // only the deallocate-reads-zeros bit, which the namespace reports.
  machine().controller("plain")->faults().fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 2, plat::ERROR_IO_DEVICE);
  std::uint64_t word = 0;
  EXPECT_EQ(nvme_identify_by_devpath(controller_path("plain"), word), -22);
  EXPECT_EQ(word, kNvmeCapDatasetManagement | kNvmeCapVolatileWriteCache);
  EXPECT_EQ(nvme_identify_by_devpath("\\\\?\\pci#ven_none#0", word), -2);
  // The bits from the call before are cleared even though this device never opened.
  EXPECT_EQ(word, 0u);
}

TEST_F(NvmeCommands, SmartLog) {
  NvmeSmartLog log{};
  ASSERT_EQ(nvme_get_smart_by_devpath(disk_path("plain"), log), 0);
  // The low byte comes first: 310 is 0x136, so log[1] is 0x36 and log[2] is 1.
  EXPECT_EQ(log[1] | log[2] << 8, 310);  // composite temperature in kelvin
  EXPECT_EQ(log[3], 100);                // available spare
  machine().controller("plain")->faults().fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 1, plat::ERROR_IO_DEVICE);
  NvmeSmartLog untouched{};
  // A non-zero pattern reveals a failed request that clears or fills the log.
  untouched.fill(0x5A);
  EXPECT_EQ(nvme_get_smart_by_devpath(controller_path("plain"), untouched), -22);
  EXPECT_EQ(untouched[3], 0x5A);
}

TEST_F(NvmeCommands, VolatileWriteCacheRoundTrip) {
  bool enabled = false;
  ASSERT_EQ(nvme_get_feature_by_devpath(disk_path("plain"), enabled), 0);
  EXPECT_TRUE(enabled);
  ASSERT_EQ(nvme_set_feature_by_devpath(disk_path("plain"), false), 0);
  ASSERT_EQ(nvme_get_feature_by_devpath(controller_path("plain"), enabled), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(nvme_set_feature_by_devpath(controller_path("plain"), true), 0);
  ASSERT_EQ(nvme_get_feature_by_devpath(disk_path("plain"), enabled), 0);
  EXPECT_TRUE(enabled);
}

TEST_F(NvmeCommands, FailedFeatureRequests) {
  auto& faults = machine().controller("plain")->faults();
  faults.fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 1, plat::ERROR_IO_DEVICE);
  bool enabled = false;
  // A failed feature request returns -5, where Identify and SMART return -22.
  EXPECT_EQ(nvme_get_feature_by_devpath(controller_path("plain"), enabled), -5);
  EXPECT_FALSE(enabled);  // left as it was
  faults.fail_nth("IOCTL_STORAGE_SET_PROPERTY", 1, plat::ERROR_IO_DEVICE);
  EXPECT_EQ(nvme_set_feature_by_devpath(controller_path("plain"), false), -5);
  ASSERT_EQ(nvme_get_feature_by_devpath(controller_path("plain"), enabled), 0);
  EXPECT_TRUE(enabled);
}

TEST_F(NvmeCommands, DeallocClearsTheWholeNamespace) {
  const std::string disk = disk_path("plain");
  std::vector<std::uint8_t> data(8192, 0xC3);
  ASSERT_EQ(disk_raw_io(disk, data.data(), 0, 8192, false), 0);
  // Start of the last 8 KiB of the 16 MiB namespace: 16777216 - 8192 = 16769024. Checking both
  // ends catches a range that is cut short.
  constexpr std::uint64_t kLast = (16u << 20) - 8192;
  ASSERT_EQ(disk_raw_io(disk, data.data(), kLast, 8192, false), 0);
  ASSERT_EQ(nvme_dealloc_by_devpath(disk), 0);
  for (std::uint64_t offset : {std::uint64_t{0}, kLast}) {
    std::vector<std::uint8_t> back(8192, 0xFF);
    ASSERT_EQ(disk_raw_io(disk, back.data(), offset, 8192, true), 0);
    EXPECT_EQ(back, std::vector<std::uint8_t>(8192, 0));
  }
  // The deallocate request goes to the disk, so the failure is set there and not on the
  // controller.
  machine().disk("plain")->faults().fail_nth("IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES", 1, plat::ERROR_IO_DEVICE);
  EXPECT_EQ(nvme_dealloc_by_devpath(disk), -22);
}

}  // namespace
}  // namespace hw_test
