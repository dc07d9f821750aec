#include "server/hw/disks/disk_raw_io.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/hw/tests/hw_machine.h"

namespace hw_test {
namespace {

class DiskRawIo : public HwMachineTest {
 protected:
  std::vector<std::uint8_t> read_back(std::uint64_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> data(length, 0xEE);
    EXPECT_EQ(machine().disk("scsi0")->store().read(offset, data.data(), length), plat::ERROR_SUCCESS);
    return data;
  }
};

// A short write goes through its 4096-byte block without touching the
// block's other bytes: the rest of the block keeps what the disk held.
TEST_F(DiskRawIo, ShortWriteKeepsTheRestOfItsBlock) {
  const std::string path = disk_path("scsi0");
  std::vector<std::uint8_t> old(8192, 0xAA);
  ASSERT_EQ(disk_raw_io(path, old.data(), 4096, 8192, false), 0);
  std::vector<std::uint8_t> mine(512, 0x55);
  ASSERT_EQ(disk_raw_io(path, mine.data(), 4096, 512, false), 0);
  const auto block = read_back(4096, 8192);
  for (std::size_t i = 0; i < block.size(); ++i)
    ASSERT_EQ(block[i], i < 512 ? 0x55 : 0xAA) << i;
}

TEST_F(DiskRawIo, ShortReadReturnsTheStartOfItsBlock) {
  const std::string path = disk_path("scsi0");
  std::vector<std::uint8_t> pattern(4096);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(disk_raw_io(path, pattern.data(), 0, 4096, false), 0);
  std::vector<std::uint8_t> got(512 + 16, 0xEE);
  ASSERT_EQ(disk_raw_io(path, got.data(), 0, 512, true), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, pattern.begin()));
  EXPECT_EQ(got[512], 0xEE);  // nothing beyond the caller's length
}

TEST_F(DiskRawIo, Failures) {
  std::vector<std::uint8_t> data(4096, 0);
  EXPECT_EQ(disk_raw_io("\\\\?\\scsi#disk&ven_none#0", data.data(), 0, 4096, true), -13);
  // Past the end of the disk, and a transfer the disk refuses.
  EXPECT_EQ(disk_raw_io(disk_path("scsi0"), data.data(), 128u << 20, 4096, true), -5);
  machine().disk("scsi0")->faults().fail_nth("WriteFile", 1, plat::ERROR_IO_DEVICE);
  EXPECT_EQ(disk_raw_io(disk_path("scsi0"), data.data(), 0, 4096, false), -5);
  machine().set_disk_attributes("scsi0", plat::DISK_ATTRIBUTE_READ_ONLY, plat::DISK_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(disk_raw_io(disk_path("scsi0"), data.data(), 0, 512, false), -5);
}

}  // namespace
}  // namespace hw_test
