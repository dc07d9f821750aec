/*
 * Logs forty lines through the server's logger while its console output goes to a size-bounded
 * file, then checks the files left behind. The bound, the number of older files, their permissions
 * and the place of the newest line are checked.
 */
#include "server/host/stdout_log_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "platform/paths.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/host/server_logger.h"

namespace {

namespace fs = std::filesystem;

class StdoutLog : public sim_test::FreshRoot {
 protected:
  void TearDown() override { fs::remove_all(root_); }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(StdoutLog, IsForAdministratorsAndMovedAsideAtItsBound) {
  // The forty messages alone take 870 bytes, more than two files of 400 can hold, so a third file
  // is certain to be needed.
  constexpr std::size_t kBound = 400;
  const std::string path = "C:\\logs\\dravo_server.stdout.log";
  const fs::path host = plat::host_path(path);
  fs::create_directories(host.parent_path());
  {
    // The file is in place before the logger is set up and outlives its shutdown, so the last
    // lines still reach it.
    StdoutLogFile log(path, kBound, 2);
    setup_server_logger((host.parent_path() / "dravo_server.log").string());
    for (int i = 0; i < 40; ++i) spdlog::info("line {} of the console", i);
    shutdown_server_logger();
  }
  const fs::path older = host.parent_path() / "dravo_server.stdout.1.log";
  const fs::path oldest = host.parent_path() / "dravo_server.stdout.2.log";
  EXPECT_FALSE(fs::exists(host.parent_path() / "dravo_server.stdout.3.log"));
  for (const fs::path& file : {host, older, oldest}) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_LE(fs::file_size(file), kBound);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_NE(read_text(host).find("line 39 of the console"), std::string::npos) << read_text(host);
  EXPECT_EQ(read_text(host).find("========["), std::string::npos) << "the header begins the first file";
}

}  // namespace
