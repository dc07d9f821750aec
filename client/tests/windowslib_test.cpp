// windowslib on the simulated machine: controllers moved off a driver by its description,
// disks named by number, failures printed with the system's text.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32_files.h"

#include "client/internal/windowslib/driver_binding.h"
#include "client/internal/windowslib/physical_drives.h"
#include "client/internal/windowslib/system_error.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"

namespace dravoctl::windowslib {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using sim::ControllerOwner;

// Checks the driver-unbinding, drive-listing and error-text helpers of windowslib against a
// simulated machine described by this text. Each test starts from a machine freshly reset to it,
// calls the helpers, then compares the captured stdout, the controllers' owners and the list of
// drives. The expected counts depend on the entries here: a namespace is listed as a disk only
// while its controller is not owned by dravo, so adding a disk or controller can change them.
constexpr char kMachine[] = R"(
storage_driver: {present: false}
nvme:
  defaults: {size: 128MiB}
  controllers:
    - {id: moved, pci: "0000:21:00.0", serial: "S1", nqn: "nqn.t:moved", owner: dravo}
    - {id: stays, pci: "0000:23:00.0", serial: "S2", nqn: "nqn.t:stays", owner: dravo, compat_drivers: [dravo]}
    - {id: other, pci: "0000:25:00.0", serial: "S3", nqn: "nqn.t:other", owner: other}
disks:
  - {id: scsi0, bus: scsi, product: "Sim SCSI", serial: "D1", size: 80MiB, wwid: "naa.5000c500a0b1c201"}
)";

class WindowsLib : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    std::string error;
    // A description that fails to load ends the test here, before its body runs, and prints the
    // parser's message.
    ASSERT_EQ(sim::Machine::reset(kMachine, &error), 0) << error;
  }
  sim::Machine& machine() { return sim::Machine::get(); }
};

TEST_F(WindowsLib, ControllersOfTheDescriptionMoveAndTheirNamespacesBecomeDisks) {
  const Result<std::vector<std::string>> before = EnumPhysicalDrives();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.value.size(), 2u);  // the SCSI disk and the other maker's controller

  CaptureStdout();
  FindAndUnbindDriver("dRAVO nvme CONTROLLER");  // letter case does not count
  EXPECT_EQ(GetCapturedStdout(), "");  // the one with no other driver stays, silently
  EXPECT_EQ(machine().owner("moved"), ControllerOwner::Inbox);
  EXPECT_EQ(machine().owner("stays"), ControllerOwner::Dravo);
  EXPECT_EQ(machine().owner("other"), ControllerOwner::Other);

  const Result<std::vector<std::string>> after = EnumPhysicalDrives();
  ASSERT_TRUE(after.ok());
  // The two from before plus the namespace of "moved"; "stays" still belongs to dravo and adds
  // none.
  ASSERT_EQ(after.value.size(), 3u);
  for (const std::string& disk : after.value) EXPECT_TRUE(disk.starts_with(R"(\\.\PhysicalDrive)")) << disk;
}

TEST_F(WindowsLib, AFailedInstallIsPrintedAndTheControllerStays) {
  // Only the first install call fails, and the test needs just one: "stays" has no other driver to
  // move to.
  machine().faults().fail_nth("DiInstallDevice", 1, plat::ERROR_ACCESS_DENIED);
  CaptureStdout();
  FindAndUnbindDriver("Dravo NVMe Controller");
  // The whole output is compared, so a second line for "stays" would fail the test too.
  EXPECT_EQ(GetCapturedStdout(), "DiInstallDevice() failed. errmsg=Access is denied.\n");
  EXPECT_EQ(machine().owner("moved"), ControllerOwner::Dravo);
}

TEST_F(WindowsLib, ADiskThatCannotBeOpenedIsLeftOutWithItsLine) {
  // The fault is set on this one disk, so opening the other drive still works.
  machine().disk("scsi0")->faults().fail_nth("CreateFile", 1, plat::ERROR_ACCESS_DENIED);
  CaptureStdout();
  const Result<std::vector<std::string>> disks = EnumPhysicalDrives();
  EXPECT_EQ(GetCapturedStdout(), "CreateFile() failed, errmsg = Access is denied.\n");
  // One unopenable disk shortens the list but does not fail the enumeration.
  ASSERT_TRUE(disks.ok());
  EXPECT_EQ(disks.value.size(), 1u);  // the other maker's controller's namespace
}

TEST_F(WindowsLib, SizeSeekAndTheSystemTexts) {
  plat::HANDLE disk = plat::CreateFileA(R"(\\.\PhysicalDrive0)", plat::GENERIC_READ,
                                        plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr,
                                        plat::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, plat::INVALID_HANDLE_VALUE);
  const Result<DiskSize> size = QueryDiskSizeByHandle(disk);
  ASSERT_TRUE(size.ok());
  // The product is compared, 83,886,080 bytes, so the test holds for any block size.
  EXPECT_EQ(size.value.blocks * size.value.block_size, 80ull << 20);
  // 4 GiB - 1 lies far past the end of this 80 MiB disk, and the seek still succeeds.
  EXPECT_FALSE(SeekFile(disk, 0xFFFFFFFFull));  // a low word of all ones is a position too
  // As a signed 64-bit offset, bit 63 alone is the lowest negative number.
  const MaybeError negative = SeekFile(disk, 1ull << 63);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->message(),
            "An attempt was made to move the file pointer before the beginning of the file.");
  plat::CloseHandle(disk);

  EXPECT_EQ(SystemErrorText(plat::ERROR_NO_MORE_ITEMS), "No more data is available.");
  // A code without a system text falls back to its decimal number: 0x7777 is 30583.
  EXPECT_EQ(SystemErrorText(0x7777), "Win32 error 30583");
}

}  // namespace
}  // namespace dravoctl::windowslib
