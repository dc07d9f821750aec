// The drive checks shared by the drive operations: member lists of new drive
// groups (with real drive objects of the simulated machine), NVMe capability
// records and the trimming of identity texts.
#include "server/core/drive_validation.h"

#include <sstream>

#include "server/drive/tests/dg_machine.h"
#include "server/hw/nvme/nvme_controllers.h"

namespace {

// One row of the member count table: a group mode, how many drives to offer, and the exact refusal
// text.
struct CountCase {
  int mode;
  int members;
  const char* refusal;  // nullptr: accepted
};

// Supplies fake drives to the group checks; the capability and trimming tests work on plain values
// and need no drive.
class DriveValidation : public dg_test::DgMachineTest {
 protected:
  // Unconfigured-good test drives with ids from 0. The tests make their drives
  // under the service lock, as the service does: here one of their own.
  PhysicalDriveList good_drives(int count) DRAVO_REQUIRES(service_lock) {
    PhysicalDriveList drives;
    for (int i = 0; i < count; ++i) drives.push_back(fake_drive(i, 0));
    return drives;
  }
};

// The rows sit on both sides of each limit: RAID5 refuses 2 and takes 3, RAID6 refuses 3 and takes
// 4, and RAID10 takes 2 and 4 but refuses the odd counts 3 and 5. Mode 9 must be reported as
// UNKNOWN just like DGM_UNKNOWN.
TEST_F(DriveValidation, MemberCountsPerMode) {
  HoldServiceLock hold;
  const CountCase cases[] = {
      {dvapi::DGM_RAID0, 0, "Invalid number of PDs for RAID0: 0"},
      {dvapi::DGM_RAID0, 1, nullptr},
      {dvapi::DGM_RAID1, 1, "Invalid number of PDs for RAID1: 1"},
      {dvapi::DGM_RAID1, 3, nullptr},
      {dvapi::DGM_RAID10, 2, nullptr},
      {dvapi::DGM_RAID10, 3, "Invalid number of PDs for RAID10: 3"},
      {dvapi::DGM_RAID10, 4, nullptr},
      {dvapi::DGM_RAID10, 5, "Invalid number of PDs for RAID10: 5"},
      {dvapi::DGM_RAID5, 2, "Invalid number of PDs for RAID5: 2"},
      {dvapi::DGM_RAID5, 3, nullptr},
      {dvapi::DGM_RAID6, 3, "Invalid number of PDs for RAID6: 3"},
      {dvapi::DGM_RAID6, 4, nullptr},
      {dvapi::DGM_UNKNOWN, 4, "Invalid number of PDs for UNKNOWN: 4"},
      {9, 4, "Invalid number of PDs for UNKNOWN: 4"},
  };
  // Five is the largest count in the table. Each case takes the first c.members drives, so a row
  // with more would read past the end of the pool.
  const PhysicalDriveList pool = good_drives(5);
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " members " << c.members);
    const PhysicalDriveList members(pool.begin(), pool.begin() + c.members);
    std::ostringstream why;
    EXPECT_EQ(ValidateDriveGroupDrives(c.mode, members, why), c.refusal == nullptr);
    // An accepted list must leave the stream empty, so a caller finds text in it only after a
    // refusal.
    EXPECT_EQ(why.str(), c.refusal ? c.refusal : "");
  }
}

TEST_F(DriveValidation, FirstFailingMemberDecidesStateBeforeSpare) {
  HoldServiceLock hold;
  auto good = fake_drive(0, 0);
  auto spare = fake_drive(1, dvapi::PDF_HOTSPARE);
  // Both online and a hot spare, so it breaks two rules at once; the refusal text then shows which
  // one is checked first.
  auto online_spare = fake_drive(2, dvapi::PDF_USED | dvapi::PDF_HOTSPARE);
  auto bad = fake_drive(3, dvapi::PDF_ERROR);
  ASSERT_EQ(online_spare->state(), dvapi::PDS_ONLINE);

  // Members are judged in list order: swapping spare and bad changes which drive is named. Within
  // one member the state comes before the spare flag, so online_spare is refused as online. RAID0
  // is used because it accepts even one drive, which keeps the count rule out of the way.
  struct {
    PhysicalDriveList members;
    const char* refusal;
  } cases[] = {
      {{good, spare, bad}, "PD1 guid fake-1 is hotspare"},
      {{good, bad, spare}, "PD3 guid fake-3 not in valid state: unconfigured bad"},
      {{online_spare, good}, "PD2 guid fake-2 not in valid state: online"},
  };
  for (const auto& c : cases) {
    std::ostringstream why;
    EXPECT_FALSE(ValidateDriveGroupDrives(dvapi::DGM_RAID0, c.members, why));
    EXPECT_EQ(why.str(), c.refusal);
  }
}

// MDTS is a power of two in pages: 4 gives 16 and is refused, 5 gives 32 and passes, while 0 means
// no limit and passes too. The LBA shift works alike: 9 is 512 bytes, 12 is 4096, and 10 is the
// refused 1024. The last row breaks two rules and shows that queue length is checked before LBA
// size.
TEST_F(DriveValidation, NvmeCapabilities) {
  struct {
    NvmeCapabilityInfo caps;  // mdts, lba_shift, mpsmin, queue_len
    const char* reason;
  } cases[] = {
      {{0, 0, 0, kNvmeCapabilitiesNotRead, 0}, ""},
      {{3, 7, 2, kNvmeCapabilitiesNotRead, 0}, ""},  // not read: nothing else looked at
      {{0, 9, 0, 256, 0}, ""},
      {{4, 9, 0, 256, 0}, "MDTS is too small: 16 pages"},
      {{1, 9, 0, 256, 0}, "MDTS is too small: 2 pages"},
      {{5, 12, 0, 256, 0}, ""},
      {{5, 12, 1, 256, 0}, "MPSMIN is not supported: 1"},
      {{0, 10, 0, 256, 0}, "LBA size is not supported: 1024"},
      {{0, 9, 0, 255, 0}, "queue len is too small: 255"},
      {{0, 10, 0, 255, 0}, "queue len is too small: 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mdts " << c.caps.mdts << " shift " << c.caps.lba_shift
                                    << " queue " << c.caps.queue_len);
    EXPECT_EQ(CheckNvmeCapabilities(c.caps), c.reason);
  }
}

// Only the end is trimmed: the leading space in the first case stays, as does the one inside "a
// b", while a text of nothing but whitespace becomes empty.
TEST_F(DriveValidation, TrimWhitespace) {
  const std::pair<const char*, const char*> cases[] = {
      {" nqn.test:a\r\n", " nqn.test:a"},
      {"S1234 \t \t", "S1234"},
      {"a b", "a b"},
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(TrimWhitespace(text), trimmed);
}

}  // namespace
