// SCSI, NVMe-oF and block drives: size rule, disk I/O, device paths.
#include <vector>

#include "platform/sim/machine/disk.h"
#include "platform/win32_storage_ioctl.h"
#include "server/drive/block_device_drive.h"
#include "server/drive/tests/drive_fixture.h"
#include "server/hw/disks/disk_inventory.h"

namespace drive_test {
namespace {

class BlockKinds : public DriveTest {
 protected:
  // A disk of exactly `bytes` on the machine; its path.
  std::string add_disk(const std::string& id, std::uint64_t bytes) {
    auto image = sim::ImageStore::open(root_ / (id + ".img"), bytes);
    sim::DiskIdentity identity{"SIMSCSI", id, "1.0", id, plat::BusTypeScsi, {}, ""};
    auto disk = std::make_shared<sim::Disk>(id, identity, image, 512, 0);
    EXPECT_EQ(sim::Machine::get().add_disk(disk), 0);
    return disk->interface_path();
  }
  // The default timeout must stay nonzero: with 0 the drive ends up missing even when its disk is
  // present.
  std::shared_ptr<DravoPhysicalDrive> block_at(const std::string& path, std::uint64_t restricted = 0,
                                               std::uint32_t timeout = 3000)
      DRAVO_REQUIRES(service_lock) {
    auto record = config(dvapi::PDT_GENERIC_BLK, "dravo.blk:" + path);
    record.set_restricted_nr_sects(restricted);
    record.set_timeout_ms(timeout);
    return create(record);
  }
};

TEST_F(BlockKinds, SizeRuleLeavesTheMetadataArea) {
  HoldServiceLock hold;
  const struct {
    std::uint64_t bytes;
    std::uint64_t restricted;
    // Expected 512-byte sectors once 64 MiB is held back, rounded down to a multiple of 8.
    // 0x8000000 bytes less 67108864 leaves 67108864, which is 131072 sectors; a disk 4096 bytes
    // smaller is refused. A restriction of 1000003 sectors gives 1000000.
    std::uint64_t sects;  // 0: refused
  } cases[] = {
      {0x8000000, 0, 131072},
      {0x8000000 - 4096, 0, 0},
      {1'000'000'000'000 / 4096 * 4096, 0, (1'000'000'000'000 / 4096 * 4096 - 67'108'864) / 512 / 8 * 8},
      {0x40000000, 1'000'003, 1'000'000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto pd = block_at(add_disk("sized" + std::to_string(n++), c.bytes), c.restricted);
    EXPECT_EQ(pd->sects(), c.sects) << c.bytes;
    EXPECT_EQ(pd->state(), c.sects ? dvapi::PDS_UNCONFIGURED_GOOD : dvapi::PDS_MISSING) << c.bytes;
  }
  EXPECT_TRUE(log_.has("PD3 size too small: " + std::to_string(0x8000000 - 4096)));
  // The restriction is rounded the same way on a fake drive: 1000003 / 8 is 125000, times 8 is
  // 1000000.
  auto fake = config(dvapi::PDT_FAKE, "dravo.fake:0");
  fake.set_restricted_nr_sects(1'000'003);
  EXPECT_EQ(create(fake)->sects(), 1'000'000u);
}

TEST_F(BlockKinds, ZeroTimeoutMeansNoSizeAttempt) {
  HoldServiceLock hold;
  // The disk is present here, so the zero timeout alone leaves the drive missing, and the sleep
  // count shows that it did not wait.
  const auto pd = block_at(disk_path("blk0"), 0, 0);
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(sleeps, 0);
  // With the disk gone, a nonzero timeout is spent waiting: 2500 ms gives three sleeps before the
  // drive is left missing.
  ASSERT_EQ(sim::Machine::get().set_disk_present("blk0", false), 0);
  const auto waiting = block_at(disk_path("blk0"), 0, 2500);
  EXPECT_EQ(waiting->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(sleeps, 3);
}

TEST_F(BlockKinds, OnlyDiskPathsThatAreNotTheBootDiskAreTaken) {
  HoldServiceLock hold;
  // The boot disk's number is found by probing PhysicalDrive0 to PhysicalDrive7 for its identity.
  // An empty result means no match, and the assertion below then stops the test before an empty
  // path could pass as a refused boot disk.
  const std::string boot_number = [] {
    for (int n = 0; n < 8; ++n) {
      std::string identity;
      dvapi::PhysicalDriveType type{};
      const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(n);
      if (get_pd_guid_by_devpath(path, identity, type) == 0 && identity == "naa.50014EE0D5A1B001")
        return path;
    }
    return std::string();
  }();
  ASSERT_FALSE(boot_number.empty());
  // The boot disk appears under both its number and its interface path, since either name must be
  // refused. The last path is 4 + 252 = 256 characters long.
  const struct {
    std::string path;
    bool taken;
  } cases[] = {
      {disk_path("blk0"), true},
      {"C:\\Users\\file.img", false},
      {boot_number, false},
      {disk_path("boot"), false},
      {"\\\\?\\" + std::string(252, 'x'), false},  // 256 characters
  };
  for (const auto& c : cases) {
    const auto pd = block_at(c.path);
    // A refused path still yields a drive object, so refusal shows only in its missing state.
    EXPECT_EQ(pd->state() != dvapi::PDS_MISSING, c.taken) << c.path;
  }
}

// A flush reaches the disk of every block kind: the configuration copies are flushed on each.
TEST_F(BlockKinds, FlushReachesTheDiskAndDeallocIsRefused) {
  HoldServiceLock hold;
  const auto pd = scsi();
  EXPECT_EQ(pd->FlushWrites(), 0);
  // This log line would mean that the flush request was not recognised, which the return value
  // alone might not reveal.
  EXPECT_FALSE(log_.has("Unknown internal req type 2"));
  EXPECT_EQ(pd->dealloc(), -129);
  // The 7 must survive: get_vwc returns 0 without writing its output, so success does not mean
  // that a value was supplied.
  std::uint8_t vwc = 7;
  EXPECT_EQ(pd->get_vwc(vwc), 0);
  EXPECT_EQ(vwc, 7);
}

TEST_F(BlockKinds, NvmeOfDriveOfUnknownNamespaceStaysMissing) {
  HoldServiceLock hold;
  // An unresolved namespace does not make creation fail. The drive exists in the missing state,
  // and later calls on it return errors.
  const auto pd = create(config(dvapi::PDT_NVME_FABRIC, "eui.0000000000000000"));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(pd->hot_plug(), -2);
  EXPECT_EQ(pd->dealloc(), -19);
}

TEST_F(BlockKinds, BlockGuidNamesOnlyADiskOfTheSystem) {
  std::string path;
  int type = -1;
  ASSERT_EQ(resolve_pd_guid("dravo.blk:" + disk_path("blk0"), path, type, nullptr), 0);
  EXPECT_EQ(type, dvapi::PDT_GENERIC_BLK);
  EXPECT_EQ(path, disk_path("blk0"));
  for (const std::string bad : {"", "\\\\?\\d", "\\\\?\\scsi#disk&ven_dravo&prod_vd#1"}) {
    // Both outputs are reset for each bad path, so a type still at -1 proves that the failing call
    // left it alone.
    path.clear();
    type = -1;
    EXPECT_LT(resolve_pd_guid("dravo.blk:" + bad, path, type, nullptr), 0) << bad;
    EXPECT_EQ(type, -1) << bad;
  }
}

TEST(ResolvePdGuid, PrefixesNameTheirKinds) {
  const struct {
    std::string guid;
    int rc;
    int type;
    std::string path;
  } cases[] = {
      {"dravo.nvmeof:x", 0, dvapi::PDT_NVME_FABRIC_NS, ""},
      {"dravo.fake:0", 0, dvapi::PDT_FAKE, "dravodev:fake"},
      {"dravo.fake", -2, -1, ""},  // falls through to the inventory
  };
  // The inventory is empty, so the first two GUIDs can succeed by prefix alone, while "dravo.fake"
  // without its colon matches no prefix and ends in -2.
  const DiskInventory empty;
  for (const auto& c : cases) {
    std::string path;
    int type = -1;
    EXPECT_EQ(resolve_pd_guid(c.guid, path, type, &empty), c.rc) << c.guid;
    EXPECT_EQ(type, c.type) << c.guid;
    EXPECT_EQ(path, c.path) << c.guid;
  }
}

}  // namespace
}  // namespace drive_test
