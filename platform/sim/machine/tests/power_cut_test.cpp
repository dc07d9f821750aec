// The power-cut mode in one process: what a completed flush covers survives,
// every other write of a cached drive or a host file is kept or lost by the
// seed's coin, and names survive once written through.
#include <fstream>
#include <vector>

#include "machine_fixture.h"
#include "platform/sim/machine/power_cut.h"
#include "platform/paths.h"
#include "platform/sim/machine/power_cut_journal.h"
#include "platform/win32_files.h"
#include "setupapi_helpers.h"

namespace sim::testing {
namespace {

using namespace plat;

class PowerCutTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::filesystem::create_directories(plat::host_path(R"(C:\data)"));
    disk_ = open_rw(machine().disk("scsi0")->interface_path());
    ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    CloseHandle(disk_);
    PowerCut::get().disarm(false);
  }

  void put_block(std::uint64_t at, std::uint8_t byte) {
    std::vector<std::uint8_t> block(4096, byte);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(disk_, block.data(), 4096, &done, &ov));
  }
  std::uint8_t block_byte(std::uint64_t at) {
    std::vector<std::uint8_t> block(4096);
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    DWORD done = 0;
    EXPECT_TRUE(ReadFile(disk_, block.data(), 4096, &done, &ov));
    return block[0];
  }
  static void put_file(const char* name, const std::string& text, bool flush) {
    const HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
    if (flush) {
      ASSERT_TRUE(FlushFileBuffers(f));
    }
    CloseHandle(f);
  }
  static std::string file_text(const char* name) {
    std::ifstream in(plat::host_path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  PowerCutResult cut() {
    PowerCutResult result;
    std::string error;
    EXPECT_EQ(cut_power(root_, &result, &error), 0) << error;
    return result;
  }

  HANDLE disk_ = INVALID_HANDLE_VALUE;
};

TEST_F(PowerCutTest, LosesAllThatNoFlushCoveredAndKeepsSyncedNames) {
  put_block(0, 0x0A);  // before arming: safe as on any crash
  put_file(R"(C:\data\unsynced.txt)", "replaced", true);
  ASSERT_EQ(PowerCut::get().arm(root_, kPowerCutLoseAll), 0);
  put_block(4096, 0x11);
  ASSERT_TRUE(FlushFileBuffers(disk_));
  put_block(4096, 0x22);
  put_block(8192, 0x33);
  put_block(0, 0x0B);
  ASSERT_EQ(machine().set_disk_cache("scsi0", true, false), 0);
  put_block(12288, 0x44);  // the cache is off: on the medium once complete

  put_file(R"(C:\data\flushed.txt)", "flushed", true);
  put_file(R"(C:\data\unflushed.txt)", "unflushed", false);
  put_file(R"(C:\data\renamed.tmp)", "renamed", true);
  ASSERT_TRUE(MoveFileExW(u"C:\\data\\renamed.tmp", u"C:\\data\\renamed.txt",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  put_file(R"(C:\data\unsynced.tmp)", "unsynced", true);
  ASSERT_TRUE(MoveFileExW(u"C:\\data\\unsynced.tmp", u"C:\\data\\unsynced.txt", MOVEFILE_REPLACE_EXISTING));
  std::filesystem::create_directories(plat::host_path(R"(C:\data\synced)"));
  put_file(R"(C:\data\synced\folder.tmp)", "folder", true);
  ASSERT_TRUE(MoveFileExW(u"C:\\data\\synced\\folder.tmp", u"C:\\data\\synced\\folder.txt", 0));
  const HANDLE folder = CreateFileA(R"(C:\data\synced)", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(FlushFileBuffers(folder));
  CloseHandle(folder);

  const PowerCutResult result = cut();
  EXPECT_EQ(result.kept, 0u);
  EXPECT_EQ(result.lost, 4u);
  EXPECT_EQ(block_byte(0), 0x0A);
  EXPECT_EQ(block_byte(4096), 0x11);
  EXPECT_EQ(block_byte(8192), 0x00);
  EXPECT_EQ(block_byte(12288), 0x44);
  EXPECT_EQ(file_text(R"(C:\data\flushed.txt)"), "flushed");
  EXPECT_TRUE(std::filesystem::exists(plat::host_path(R"(C:\data\unflushed.txt)")));
  EXPECT_EQ(file_text(R"(C:\data\unflushed.txt)"), "");
  EXPECT_EQ(file_text(R"(C:\data\renamed.txt)"), "renamed");
  // Not written through, the rename went with the power: both names as before it.
  EXPECT_EQ(file_text(R"(C:\data\unsynced.txt)"), "replaced");
  EXPECT_EQ(file_text(R"(C:\data\unsynced.tmp)"), "unsynced");
  EXPECT_EQ(file_text(R"(C:\data\synced\folder.txt)"), "folder");  // its folder flushed
  EXPECT_FALSE(PowerCut::get().armed());
  EXPECT_FALSE(std::filesystem::exists(root_ / "machine" / "power-cut.journal"));
}

// Three unflushed writes of one block: it ends as the last one the coin kept,
// or as flushed when it kept none, the same on every run of a seed.
TEST_F(PowerCutTest, SeedDecidesEachWriteAndTheLastKeptOneStands) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_EQ(PowerCut::get().arm(root_, seed), 0);
    put_block(0, 0x10);
    ASSERT_TRUE(FlushFileBuffers(disk_));
    std::uint8_t expected = 0x10;
    unsigned kept = 0;
    for (std::uint64_t i = 1; i <= 3; ++i) {
      put_block(0, static_cast<std::uint8_t>(0x10 + i));
      JournaledWrite w;
      w.path = "machine/images/scsi0.img";
      w.index = i;  // the flushed write was the path's first, index 0
      if (power_cut_keeps(seed, w)) {
        expected = static_cast<std::uint8_t>(0x10 + i);
        ++kept;
      }
    }
    const PowerCutResult result = cut();
    EXPECT_EQ(result.kept, kept);
    EXPECT_EQ(result.lost, 3 - kept);
    EXPECT_EQ(block_byte(0), expected);
  }
}

// A drive written far past the journal's size in flushed pieces, as a rebuild
// writes its member, while a file's write stays unflushed and is renamed: the
// journal stays about as large as what no flush covers, and the cut still
// loses that write under the file's new name.
TEST_F(PowerCutTest, JournalStaysNearWhatNoFlushCovers) {
  put_file(R"(C:\data\pending.txt)", "before", true);
  ASSERT_EQ(PowerCut::get().arm(root_, kPowerCutLoseAll), 0);
  const HANDLE f = CreateFileA(R"(C:\data\pending.txt)", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(f, "after!", 6, &done, nullptr));
  CloseHandle(f);
  const std::vector<std::uint8_t> piece(1 << 20, 0x5A);
  std::uintmax_t largest = 0;
  for (std::uint64_t mib = 0; mib < 160; ++mib) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>((mib + 1) << 20);
    ASSERT_TRUE(WriteFile(disk_, piece.data(), static_cast<DWORD>(piece.size()), &done, &ov));
    if (mib % 8 == 7) {
      ASSERT_TRUE(FlushFileBuffers(disk_));
    }
    if (mib == 100) {
      ASSERT_TRUE(MoveFileExW(u"C:\\data\\pending.txt", u"C:\\data\\moved.txt", MOVEFILE_WRITE_THROUGH));
    }
    largest = std::max(largest, std::filesystem::file_size(root_ / "machine" / "power-cut.journal"));
  }
  EXPECT_LT(largest, 96u << 20);
  put_block(0, 0x0C);  // unflushed, after the rewrites

  const PowerCutResult result = cut();
  EXPECT_EQ(result.kept, 0u);
  EXPECT_EQ(result.lost, 2u);
  EXPECT_EQ(file_text(R"(C:\data\moved.txt)"), "before");
  EXPECT_EQ(block_byte(0), 0x00);
  EXPECT_EQ(block_byte(160 << 20), 0x5A);
}

TEST(PowerCutSeed, ParsesSeedsAndLoseAll) {
  EXPECT_EQ(parse_power_cut_seed("0"), 0u);
  EXPECT_EQ(parse_power_cut_seed("18446744073709551614"), 18446744073709551614u);
  EXPECT_EQ(parse_power_cut_seed("lose-all"), kPowerCutLoseAll);
  for (const char* bad : {"", "-1", "1x", "18446744073709551615", "all"}) EXPECT_FALSE(parse_power_cut_seed(bad)) << bad;
}

}  // namespace
}  // namespace sim::testing
