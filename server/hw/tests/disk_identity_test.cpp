/*
 * Checks how a disk's WWID, model and length are read from its path, and how a path is found again
 * from a WWID or a virtual drive's identity. The tests run against the simulated machine of
 * HwMachineTest, whose disks can be told to fail single requests. Expected codes are negative
 * numbers, and LogCapture shows which step reported them.
 */
#include "server/hw/disks/disk_identity.h"

#include <gtest/gtest.h>

#include "server/hw/disks/disk_lookup.h"
#include "server/hw/sys/scoped_handle.h"
#include "server/hw/tests/hw_machine.h"
#include "server/hw/tests/log_capture.h"

namespace hw_test {
namespace {

class DiskIdentity : public HwMachineTest {};

// Shaped like a disk interface path, but no disk of the machine has it.
constexpr const char* kNoDisk = "\\\\?\\scsi#disk&ven_none&prod_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

TEST_F(DiskIdentity, ReadsWwidModelAndLength) {
  std::string wwid, model;
  std::uint64_t bytes = 0;
  // Starts as true so that the check for false below proves the call wrote it.
  bool media = true;
  ASSERT_EQ(get_disk_identity(disk_path("scsi0"), wwid, model, bytes, media), 0);
  EXPECT_EQ(wwid, "naa.5000C500A0B1C201");
  EXPECT_EQ(model, "Data Disk");
  EXPECT_EQ(bytes, 128u << 20);
  EXPECT_FALSE(media);
  // An NVMe namespace reports its NGUID, which gives a printable, stable text.
  ASSERT_EQ(get_disk_identity(disk_path("nvme0"), wwid, model, bytes, media), 0);
  EXPECT_EQ(wwid.rfind("eui.", 0), 0u);
  // The prefix "eui." has 4 characters; the NGUID's 16 bytes give two hex digits each, 32 in all.
  EXPECT_EQ(wwid.size(), 4u + 32u);
}

TEST_F(DiskIdentity, PathThatNamesNoDisk) {
  LogCapture log;
  std::string wwid, model;
  std::uint64_t bytes = 0;
  bool media = true;
  EXPECT_EQ(get_disk_identity(kNoDisk, wwid, model, bytes, media), -2);
  EXPECT_TRUE(log.has(std::string("error Failed to CreateFile ") + kNoDisk + ": 2"));
  // The size lookup reports the same failed open as -13, not as the negated Win32 error 2.
  EXPECT_EQ(get_disk_size_by_path(kNoDisk, bytes), -13);
}

// Only the length is needed: a disk that cannot tell its WWID or model is
// still identified, one that cannot tell its length is not.
TEST_F(DiskIdentity, OnlyTheLengthIsRequired) {
  auto disk = machine().disk("scsi0");
  // The final 2 makes two property queries in a row fail: one for the WWID and one for the model,
  // hence the two warnings below.
  disk->faults().fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 1, plat::ERROR_IO_DEVICE, 2);
  LogCapture log;
  std::string wwid, model;
  std::uint64_t bytes = 0;
  bool media = true;
  EXPECT_EQ(get_disk_identity(disk_path("scsi0"), wwid, model, bytes, media), 0);
  EXPECT_EQ(wwid, "");
  EXPECT_EQ(model, "");
  EXPECT_EQ(bytes, 128u << 20);
  EXPECT_TRUE(log.has("warning Faid to get WWID of " + disk_path("scsi0") + ": -22"));
  EXPECT_TRUE(log.has("warning Faid to get model of " + disk_path("scsi0") + ": -22"));

  // Two failures again, one for each caller: get_disk_identity uses up the first,
  // get_disk_size_by_path the second.
  disk->faults().fail_nth("IOCTL_DISK_GET_LENGTH_INFO", 1, plat::ERROR_IO_DEVICE, 2);
  EXPECT_EQ(get_disk_identity(disk_path("scsi0"), wwid, model, bytes, media), -5);
  EXPECT_FALSE(media);
  EXPECT_TRUE(log.has("error Faid to get size of " + disk_path("scsi0") + ": -5"));
  EXPECT_EQ(get_disk_size_by_path(disk_path("scsi0"), bytes), -5);
}

TEST_F(DiskIdentity, SizeByPathAcceptsPhysicalDrivePaths) {
  std::uint64_t bytes = 0;
  // The disk number is taken from the machine's state, so the test does not depend on the order in
  // which disks are numbered.
  const auto number = machine().disk_state("boot").number;
  ASSERT_TRUE(number);
  EXPECT_EQ(get_disk_size_by_path("\\\\.\\PhysicalDrive" + std::to_string(*number), bytes), 0);
  EXPECT_EQ(bytes, 256u << 20);
}

TEST_F(DiskIdentity, DevpathByWwidSearchesOtherDisksOnly) {
  std::string path;
  ASSERT_EQ(get_devpath_by_wwid("naa.5000C500A0B1C201", path), 0);
  EXPECT_EQ(path, disk_path("scsi0"));
  // The text must match byte for byte: the machine file's lower-case form does not.
  EXPECT_EQ(get_devpath_by_wwid("naa.5000c500a0b1c201", path), -2);
  std::string nvme_wwid, model;
  std::uint64_t bytes = 0;
  bool media = false;
  ASSERT_EQ(get_disk_identity(disk_path("nvme0"), nvme_wwid, model, bytes, media), 0);
  // The WWID was just read from a present disk, so -2 comes from the group that is searched, not
  // from an unknown identity.
  EXPECT_EQ(get_devpath_by_wwid(nvme_wwid, path), -2);
}

TEST_F(DiskIdentity, PhysicalDrivePathOfAVirtualDrive) {
  std::string path;
  find_physical_drive_path("nqn.test:vd0", path);
  EXPECT_EQ(path, "N/A");  // the storage driver exposes no disk

  // With two virtual drives present, the answer has to come from matching the identity, not from
  // taking the sole candidate.
  add_dravo_disk("vd1", {t10("DRAVO   nqn.test:vd1")});
  add_dravo_disk("vd0", {t10("DRAVO   nqn.test:vd0")});
  path.clear();
  find_physical_drive_path("nqn.test:vd0", path);
  const auto number = machine().disk_state("vd0").number;
  ASSERT_TRUE(number);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE" + std::to_string(*number));

  // Without a disk number the interface path stands in.
  machine().disk("vd0")->faults().fail_nth("IOCTL_STORAGE_GET_DEVICE_NUMBER", 1, plat::ERROR_IO_DEVICE);
  // Emptied so that the path found before cannot pass for the new answer.
  path.clear();
  find_physical_drive_path("nqn.test:vd0", path);
  EXPECT_EQ(path, machine().disk("vd0")->interface_path());
}

}  // namespace
}  // namespace hw_test
