/*
 * Checks the whole-file helpers on files below a root that is new for each test. Tests hand
 * Windows paths to the helpers, then prepare or inspect the same files through the platform layer
 * and the standard library. Return codes are compared exactly: 0 is success, and the negative
 * codes tell apart a missing file, a missing directory, a refused type or size, and a name already
 * taken.
 */
#include "server/hw/sys/file_utils.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/win32_files.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/hw/sys/protected_files.h"

namespace {

class FileUtils : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    // The nowhere directory is deliberately not made: the tests that expect -3 rely on its
    // absence.
    std::filesystem::create_directories(plat::host_path(R"(C:\data)"));
  }
  static void put(const char* windows_path, const std::string& bytes) {
    // Binary mode keeps line ends as given. The temporary stream closes at the end of this
    // statement, so the bytes are in the file before a helper opens it.
    std::ofstream(plat::host_path(windows_path), std::ios::binary) << bytes;
  }
  static std::string get(const char* windows_path) {
    std::ifstream in(plat::host_path(windows_path), std::ios::binary);
    // Stream buffer iterators skip no white space and keep zero bytes. A file that cannot be
    // opened yields an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(FileUtils, ReadsWholeFiles) {
  struct Case { std::string content; bool trim; std::string text; };
  // Trimming takes white space off the end only: "value = 1 \r\n" loses its last three characters,
  // while "  lead" keeps its two leading blanks.
  const Case cases[] = {
      {"", false, ""},
      {"  \t\r\n", true, ""},
      {"value = 1 \r\n", true, "value = 1"},
      {"  lead", true, "  lead"},
      {std::string(4096, 'x'), false, std::string(4096, 'x')},
      {std::string(9000, 'y') + "\n", false, std::string(9000, 'y') + "\n"},
  };
  for (const Case& c : cases) {
    put(R"(C:\data\f.txt)", c.content);
    // The old value must be replaced, not appended to, even when the file is empty.
    std::string text = "stale";
    EXPECT_EQ(read_whole_file(R"(C:\data\f.txt)", text, c.trim), 0);
    EXPECT_EQ(text, c.text) << c.content.size();
  }
}

TEST_F(FileUtils, MissingFileLeavesTextAlone) {
  std::string text = "kept";
  // A missing file in an existing directory gives -2; a missing directory gives -3 below.
  EXPECT_EQ(read_whole_file(R"(C:\data\absent.txt)", text, false), -2);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(read_whole_file(R"(C:\nowhere\absent.txt)", text, false), -3);
}

TEST_F(FileUtils, WriteReplacesContent) {
  // The old content is 25 bytes and the new one 3, so a write that did not truncate would leave a
  // visible tail.
  put(R"(C:\data\w.txt)", "a much longer old content");
  EXPECT_EQ(write_whole_file(R"(C:\data\w.txt)", "new"), 0);
  EXPECT_EQ(get(R"(C:\data\w.txt)"), "new");
  EXPECT_EQ(write_whole_file(R"(C:\nowhere\w.txt)", "x"), -3);
}

// A hidden file cannot be replaced without naming its attributes.
TEST_F(FileUtils, WriteKeepsHiddenAttribute) {
  const plat::HANDLE file = plat::CreateFileA(R"(C:\data\h.txt)", plat::GENERIC_WRITE, 0, nullptr,
                                              plat::CREATE_ALWAYS, plat::FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(file, plat::INVALID_HANDLE_VALUE);
  // The handle was opened with share mode 0, so it has to be closed before the helper opens the
  // file.
  plat::CloseHandle(file);
  EXPECT_EQ(write_whole_file(R"(C:\data\h.txt)", "secret"), 0);
  EXPECT_EQ(get(R"(C:\data\h.txt)"), "secret");
  EXPECT_TRUE(plat::GetFileAttributesA(R"(C:\data\h.txt)") & plat::FILE_ATTRIBUTE_HIDDEN);
}

// The files the server writes and creates are for Administrators and SYSTEM
// (0600 here). A file that exists keeps its access when it is rewritten, as on
// the platform, and loses it when it is made protected.
TEST_F(FileUtils, CreatedFilesAreForAdministratorsOnly) {
  const auto mode = [](const char* windows_path) {
    return std::filesystem::status(plat::host_path(windows_path)).permissions() &
           std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  EXPECT_EQ(write_whole_file(R"(C:\data
ew.conf)", "layout"), 0);
  EXPECT_EQ(mode(R"(C:\data
ew.conf)"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(create_protected_file(R"(C:\data\events.db)"), 0);
  EXPECT_EQ(mode(R"(C:\data\events.db)"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(create_protected_file(R"(C:
owhere\events.db)"), -3);

  put(R"(C:\data\old.conf)", "old");
  // Mode 0640 differs from the 0600 of a created file, so the checks below can tell kept access
  // from replaced access.
  std::filesystem::permissions(plat::host_path(R"(C:\data\old.conf)"),
                               perms::owner_read | perms::owner_write | perms::group_read);
  EXPECT_EQ(write_whole_file(R"(C:\data\old.conf)", "new"), 0);
  EXPECT_EQ(mode(R"(C:\data\old.conf)"), perms::owner_read | perms::owner_write | perms::group_read);
  EXPECT_EQ(create_protected_file(R"(C:\data\old.conf)"), 0);
  // Protecting an existing file changes its access but keeps its content.
  EXPECT_EQ(get(R"(C:\data\old.conf)"), "new");
  EXPECT_EQ(mode(R"(C:\data\old.conf)"), perms::owner_read | perms::owner_write);
}

// What stands where a small file is read, or a file is created anew, is
// refused rather than followed, read without end or written through.
TEST_F(FileUtils, OnlySmallRegularFilesAreReadAndNoLinkIsWrittenThrough) {
  const std::filesystem::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "outside";
  // This device never reports an end, so a read that went by content alone would not finish.
  std::filesystem::create_symlink("/dev/zero", plat::host_path(R"(C:\data\zero.conf)"));
  std::filesystem::create_symlink(outside, plat::host_path(R"(C:\data\link.tmp)"));
  put(R"(C:\data\huge.conf)", "");
  // One byte over the limit is refused, while the file of exactly kMaxWholeFileBytes below is
  // still read.
  std::filesystem::resize_file(plat::host_path(R"(C:\data\huge.conf)"), kMaxWholeFileBytes + 1);
  put(R"(C:\data\limit.conf)", "");
  std::filesystem::resize_file(plat::host_path(R"(C:\data\limit.conf)"), kMaxWholeFileBytes);
  // Nobody ever opens its other end: an open that waited for one would never return.
  ASSERT_EQ(::mkfifo(plat::host_path(R"(C:\data\fifo.conf)").c_str(), 0600), 0);

  struct Read { const char* path; int rc; };
  for (const Read& c : {Read{R"(C:\data\zero.conf)", -222}, Read{R"(C:\data\huge.conf)", -223},
                        Read{R"(C:\data\limit.conf)", 0}, Read{R"(C:\data\fifo.conf)", -222}}) {
    std::string text = "kept";
    EXPECT_EQ(read_whole_file(c.path, text, false), c.rc) << c.path;
    // A refused read leaves the 4 characters of "kept" in place.
    EXPECT_EQ(text.size(), c.rc == 0 ? kMaxWholeFileBytes : 4) << c.path;
  }

  EXPECT_EQ(write_new_file(R"(C:\data\link.tmp)", "planted"), -80);
  std::filesystem::remove(outside);  // a dangling link is not created through either
  EXPECT_EQ(write_new_file(R"(C:\data\link.tmp)", "planted"), -80);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(write_new_file(R"(C:\data\fresh.tmp)", "mine"), 0);
  EXPECT_EQ(get(R"(C:\data\fresh.tmp)"), "mine");
  EXPECT_EQ(write_new_file(R"(C:\data\fresh.tmp)", "again"), -80);
}

TEST_F(FileUtils, WriteFileAtLeavesZeros) {
  put(R"(C:\data\z.bin)", std::string(10000, 'q'));
  // The result is 4096 bytes long, so the remainder of the 10000 old bytes must be cut off as
  // well.
  EXPECT_EQ(write_file_at(R"(C:\data\z.bin)", 0, 4096), 0);
  EXPECT_EQ(get(R"(C:\data\z.bin)"), std::string(4096, '\0'));
  // The file now ends at 8192 + 100 = 8292, and the gap from 4096 to 8191 reads as zeros.
  EXPECT_EQ(write_file_at(R"(C:\data\z.bin)", 8192, 100), 0);
  EXPECT_EQ(get(R"(C:\data\z.bin)"), std::string(8292, '\0'));
}

}  // namespace
