// The log's line layouts and the file's rotation.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "client/internal/dvlog/line_format.h"
#include "client/internal/dvlog/rotating_log_file.h"
#include "platform/sim/testing/fresh_root.h"

namespace dravoctl::dvlog {
namespace {

namespace fs = std::filesystem;

// Formatting is checked by calling the line functions directly, and the file sink by writing real
// files under a fresh root. Each test message goes through a sink and logger of its own, so a
// later message reopens the path as another run of the command would. Appending, rotation and file
// modes are thus tested across openings. The tests then read the folder back from disk, and take
// failures from captured stderr.
TEST(LogLines, ConsoleAndFileLayouts) {
  EXPECT_EQ(ConsoleLine(spdlog::level::info, "hi"), "\x1b[32m[INFO]\x1b[0m hi\n");
  EXPECT_EQ(ConsoleLine(spdlog::level::err, "x"), "\x1b[31m[ERROR]\x1b[0m x\n");
  EXPECT_EQ(ConsoleLine(spdlog::level::debug, "x"), "\x1b[35m[DEBUG]\x1b[0m x\n");
  EXPECT_EQ(LevelName(spdlog::level::warn), "[WARN]");
  EXPECT_EQ(LevelName(spdlog::level::trace), "[TRACE]");
  // The time is the current one, so the line is matched against a pattern. The "[7]" is part of
  // the name passed in, not something the layout adds.
  const std::string line =
      FileLine(std::chrono::system_clock::now(), spdlog::level::info, "dravoctl[7]", "a b");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] dravoctl\[7\] a b\n)")))
      << line;
  // 86400 * 365 seconds is 365 days after the epoch; 1970 was no leap year, so this is midnight
  // UTC on 1971-01-01, and the 5 ms become ".005".
  const auto t = std::chrono::system_clock::from_time_t(86400 * 365) + std::chrono::milliseconds(5);
  EXPECT_EQ(RotatingLogFile::BackupName("/l/dravoctl.log", t),
            fs::path("/l/dravoctl-1971-01-01T00-00-00.005.log"));
}

class LogFile : public sim_test::FreshRoot {
 protected:
  void Log(const std::string& message) {
    // The limit is 1000 bytes with 7 backups kept. Sink and logger die when the function returns,
    // so the file is closed before a test reads it.
    auto sink = std::make_shared<RotatingLogFile>(path(), 1000, 7);
    spdlog::logger logger("dravoctl[1]", sink);
    logger.info(message);
  }
  fs::path path() const { return root_ / "logs" / "dravoctl.log"; }
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    // Directory order is unspecified, hence the sort below. The names run from year to millisecond
    // in fixed width, so name order is also age order.
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path() != path()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LogFile, AppendsThenRotatesToTimeNamedFilesKeepingSeven) {
  Log("first");
  Log("second");
  std::ifstream in(path());
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_TRUE(a.ends_with("dravoctl[1] first") && b.ends_with("dravoctl[1] second"));

  // Growing the file pads it with zero bytes. Only 10 bytes remain up to 1000, and the timestamp
  // alone is longer than that.
  fs::resize_file(path(), 990);  // the next line would pass the limit
  // Seven old backups plus the one this rotation makes are eight, one more than is kept.
  const std::vector<std::string> old = {
      "dravoctl-2000-01-01T00-00-00.000.log", "dravoctl-2000-01-02T00-00-00.000.log",
      "dravoctl-2000-01-03T00-00-00.000.log", "dravoctl-2000-01-04T00-00-00.000.log",
      "dravoctl-2000-01-05T00-00-00.000.log", "dravoctl-2000-01-06T00-00-00.000.log",
      "dravoctl-2000-01-07T00-00-00.000.log"};
  for (const std::string& name : old) std::ofstream(path().parent_path() / name) << "x";
  Log("third");
  const std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 7u);
  EXPECT_EQ(backups.front(), old[1]);  // the oldest went
  EXPECT_TRUE(std::regex_match(
      backups.back(), std::regex(R"(dravoctl-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")));
  // Exactly 990 bytes show that the whole file was moved aside before any of the third line was
  // written.
  EXPECT_EQ(fs::file_size(path().parent_path() / backups.back()), 990u);
  std::ifstream fresh(path());
  std::getline(fresh, a);
  EXPECT_TRUE(a.ends_with("third"));
}

TEST_F(LogFile, AWriteFailureIsReportedAndTheCallerGoesOn) {
  fs::create_directories(root_ / "logs");
  fs::create_directories(path());  // a folder where the file should be
  testing::internal::CaptureStderr();
  Log("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write error"), std::string::npos) << err;
}

// The file holds the operator's command lines: 0600 whether new or left
// readable by an earlier version, and a link planted as it is not written
// through (an open error, reported; the command goes on).
TEST_F(LogFile, TheFileIsPrivateAndNoLinkIsWrittenThrough) {
  Log("new");
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The mode is widened to 0644 by hand, so the next opening has to narrow a file that already
  // exists.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  Log("old");
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const fs::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "outside";
  // The link can only be created once the name is free.
  fs::remove(path());
  fs::create_symlink(outside, path());
  testing::internal::CaptureStderr();
  Log("planted");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write error"), std::string::npos) << err;
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
}

}  // namespace
}  // namespace dravoctl::dvlog
