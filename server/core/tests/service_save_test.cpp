// The service's saves: the drives whose data the record vouches for are
// flushed, then dravo.conf is written, then the copies on the drives; while
// the file cannot be written each failing streak logs its failure lines, the
// store's included, once at error level.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/tests/service_machine.h"

namespace {

using Access = DravoServiceTestAccess;

class ServiceSave : public service_test::ServiceMachineTest {
 protected:
  // A folder under the temporary file's name makes every save fail.
  static std::filesystem::path blocker() { return conf_file().string() + ".tmp"; }

  int errors(const std::string& prefix) const {
    return static_cast<int>(log_.starting_with("error " + prefix).size());
  }
};

// Steps: start empty; block the file; three commits fail; unblock, one
// succeeds; block again, one fails. Every failure line is at error level
// once per streak, the repeats at debug level.
TEST_F(ServiceSave, FailureLinesComeOncePerFailingStreak) {
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  const std::string path = get_config_path();
  const std::string file_line = "Failed to write config to file " + path;
  const std::string open_line = "Failed to open " + path + ".tmp: ";
  const std::string service_line = "Configuration not saved";

  std::filesystem::create_directory(blocker());
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(Access::commit(service));
  EXPECT_EQ(errors(file_line), 1);
  EXPECT_EQ(errors(open_line), 1);
  EXPECT_EQ(errors(service_line), 1);
  EXPECT_EQ(log_.count("debug " + file_line), 2);
  EXPECT_EQ(log_.starting_with("debug " + open_line).size(), 2u);

  std::filesystem::remove(blocker());
  EXPECT_TRUE(Access::commit(service));
  std::filesystem::create_directory(blocker());
  EXPECT_FALSE(Access::commit(service));
  EXPECT_EQ(errors(file_line), 2);
  EXPECT_EQ(errors(open_line), 2);
  EXPECT_EQ(errors(service_line), 2);
}

// The copies follow the file: one that could not be written fails the save
// and writes no drive; a drive whose copy fails does not fail it.
TEST_F(ServiceSave, CopiesAreWrittenOnlyAfterTheFile) {
  store_raid5_configuration();
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  const auto copies_written = [&] {
    const std::vector<std::string> lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.ends_with(": metadata updated successfully"); });
  };
  const auto before = copies_written();
  ASSERT_EQ(before % 6, 0);  // each save writes all six drives

  std::filesystem::create_directory(blocker());
  EXPECT_FALSE(Access::commit(service));
  EXPECT_EQ(copies_written(), before);
  EXPECT_FALSE(log_.has("Failed to write config to metadata"));

  std::filesystem::remove(blocker());
  // One drive's write fails, whichever comes first.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_INTERNAL_IO", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_TRUE(Access::commit(service));
  EXPECT_TRUE(log_.has("error Failed to write config to metadata"));
  EXPECT_EQ(copies_written(), before + 5);
}

// A record whose resync moved on vouches for every member's data: with one
// member's flush failing, the save fails and dravo.conf keeps the older
// position; the retry, its flush done, writes the new one.
TEST_F(ServiceSave, NoRecordVouchesForDataAFlushLeftUnwritten) {
  store_raid5_configuration();
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  HoldServiceLock hold(service);
  dvapi::DriveGroupConfig& group = (*Access::config(service).mutable_dg_map())[0];
  group.set_flags(group.flags() | dvapi::DGF_RESYNC);
  group.set_sync_pos(0);
  ASSERT_TRUE(Access::commit_held(service));  // a resync at 0 vouches for nothing yet

  group.set_sync_pos(4096);
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_INTERNAL_IO", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_FALSE(Access::commit_held(service));
  EXPECT_TRUE(log_.has("error Failed to flush PD"));
  EXPECT_TRUE(log_.has("error Configuration not saved"));
  EXPECT_EQ(stored_config().dg_map().at(0).sync_pos(), 0u);

  EXPECT_TRUE(Access::commit_held(service));
  EXPECT_EQ(stored_config().dg_map().at(0).sync_pos(), 4096u);
}

}  // namespace
