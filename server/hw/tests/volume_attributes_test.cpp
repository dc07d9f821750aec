#include "server/hw/disks/volume_attributes.h"

#include <gtest/gtest.h>

#include "server/hw/tests/hw_machine.h"
#include "server/hw/tests/log_capture.h"

namespace hw_test {
namespace {

class VolumeAttributes : public HwMachineTest {
 protected:
  sim::DiskState state(const std::string& id) { return machine().disk_state(id); }
  int dismounts(const char* volume) { return machine().dismount_count(volume); }

  // Whether a handle of our own can take the volume's lock now.
  bool lockable(const char* volume) {
    std::string name = volume;
    name.pop_back();
    const ScopedHandle handle = open_device(name, plat::GENERIC_READ, 0);
    plat::DWORD got = 0;
    return plat::DeviceIoControl(handle.get(), plat::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0,
                                 &got, nullptr);
  }
};

TEST_F(VolumeAttributes, ReadOnlyAroundLockedVolumes) {
  ASSERT_EQ(set_disk_readonly(disk_path("scsi0"), true), 0);
  EXPECT_TRUE(state("scsi0").read_only);
  EXPECT_FALSE(state("scsi0").offline);
  EXPECT_EQ(dismounts(kVolumeE), 1);
  EXPECT_EQ(dismounts(kVolumeC), 0);
  EXPECT_TRUE(lockable(kVolumeE));  // unlocked and closed again

  ASSERT_EQ(set_disk_readonly(disk_path("scsi0"), false), 0);
  EXPECT_FALSE(state("scsi0").read_only);
  EXPECT_EQ(dismounts(kVolumeE), 2);
}

TEST_F(VolumeAttributes, OfflineAndBack) {
  ASSERT_EQ(set_disk_offline(disk_path("boot"), true), 0);
  EXPECT_TRUE(state("boot").read_only);
  EXPECT_TRUE(state("boot").offline);
  EXPECT_EQ(dismounts(kVolumeC), 2);  // locked around each of the two changes
  EXPECT_TRUE(lockable(kVolumeC));

  ASSERT_EQ(set_disk_offline(disk_path("boot"), false), 0);
  EXPECT_FALSE(state("boot").read_only);
  EXPECT_FALSE(state("boot").offline);
  EXPECT_EQ(dismounts(kVolumeC), 2);  // coming online leaves the volumes alone
}

TEST_F(VolumeAttributes, DiskWithoutVolumes) {
  const std::string disk = disk_path("nvme1");
  EXPECT_FALSE(disk_has_volume(disk));
  ASSERT_EQ(set_disk_offline(disk, true), 0);
  EXPECT_TRUE(state("nvme1").offline);
  EXPECT_EQ(dismounts(kVolumeC) + dismounts(kVolumeE), 0);
}

// A volume spanning two disks counts for both and is locked for either.
TEST_F(VolumeAttributes, SpanningVolume) {
  EXPECT_TRUE(disk_has_volume(disk_path("scsi0")));
  EXPECT_TRUE(disk_has_volume(disk_path("nvme0")));
  EXPECT_TRUE(disk_has_volume(disk_path("boot")));
  ASSERT_EQ(set_disk_readonly(disk_path("nvme0"), true), 0);
  EXPECT_TRUE(state("nvme0").read_only);
  EXPECT_FALSE(state("scsi0").read_only);
  EXPECT_EQ(dismounts(kVolumeE), 1);
}

// A volume held locked elsewhere cannot be locked: after five tries it is
// still dismounted and the attribute still changes.
TEST_F(VolumeAttributes, VolumeLockedElsewhere) {
  std::string name = kVolumeE;
  name.pop_back();
  const ScopedHandle holder = open_device(name, plat::GENERIC_READ, 0);
  plat::DWORD got = 0;
  ASSERT_TRUE(plat::DeviceIoControl(holder.get(), plat::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  LogCapture log;
  ASSERT_EQ(set_disk_offline(disk_path("scsi0"), true), 0);
  EXPECT_TRUE(state("scsi0").offline);
  EXPECT_EQ(dismounts(kVolumeE), 2);
  EXPECT_TRUE(log.has("warning lock volume failed. last error = 0x00000005"));
}

TEST_F(VolumeAttributes, FiveLockAttemptsThenGoOn) {
  machine().faults().fail_nth("FSCTL_LOCK_VOLUME", 1, plat::ERROR_NOT_READY, 5);
  LogCapture log;
  ASSERT_EQ(set_disk_readonly(disk_path("scsi0"), true), 0);
  EXPECT_TRUE(log.has("warning lock volume failed. last error = 0x00000015"));
  EXPECT_TRUE(state("scsi0").read_only);
  EXPECT_EQ(dismounts(kVolumeE), 1);
  // The sixth attempt would have succeeded: it is never made, the next lock takes it.
  EXPECT_TRUE(lockable(kVolumeE));
}

// Refused changes are logged; the result stays 0 and every request is made.
TEST_F(VolumeAttributes, RefusedChangesAreOnlyLogged) {
  machine().disk("scsi0")->faults().fail_nth("IOCTL_DISK_SET_DISK_ATTRIBUTES", 1, plat::ERROR_IO_DEVICE, 2);
  LogCapture log;
  const std::string disk = disk_path("scsi0");
  EXPECT_EQ(set_disk_offline(disk, false), 0);
  EXPECT_TRUE(log.has("error Clear " + disk + " readonly failed. last error = 0x0000045D"));
  EXPECT_TRUE(log.has("error Set " + disk + " online failed. last error = 0x0000045D"));
}

TEST_F(VolumeAttributes, PathThatNamesNoDisk) {
  const std::string nowhere = "\\\\?\\scsi#disk&ven_none#0";
  LogCapture log;
  EXPECT_EQ(set_disk_readonly(nowhere, true), -11);
  EXPECT_EQ(set_disk_offline(nowhere, true), -11);
  EXPECT_TRUE(log.has("debug failed to open devpath[" + nowhere + "] LastError=2"));
  EXPECT_TRUE(disk_has_volume(nowhere));  // what cannot be shown free counts as in use
}

}  // namespace
}  // namespace hw_test
