#include "server/host/server_logger.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "platform/sim/testing/fresh_root.h"
#include "platform/sim/testing/test_folder.h"

namespace {

// The logger asks the simulated machine what it runs on: a root of its own
// keeps it from making one in the home folder, shared with every other test.
class ServerLogger : public sim_test::FreshRoot {};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ServerLogger, FileGetsDebugLinesEndingInCrLf) {
  const std::filesystem::path dir = sim_test::test_tmp_folder() / "logger";
  sim_test::make_test_folder(dir);
  const auto file = dir / "dravo_server.log";
  std::filesystem::remove(file);

  setup_server_logger(file.string());
  ASSERT_EQ(spdlog::default_logger()->name(), "dravo_server");
  spdlog::debug("debug {}", 1);
  spdlog::info("info {}", 2);  // info flushes everything before it
  const std::string text = read_file(file);
  shutdown_server_logger();

  EXPECT_NE(text.find("[dravo_server] [debug] debug 1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[dravo_server] [info] info 2\r\n"), std::string::npos) << text;
  if (!HasFailure()) sim_test::remove_test_folder(dir);
}

// The verbs must run when the log folder is a file, or the log file a folder
// (tests run as root, so a folder without write permission would still open).
TEST_F(ServerLogger, AnUnopenableFileLeavesTheConsoleSinkAlone) {
  const std::filesystem::path dir = sim_test::test_tmp_folder() / "logger-unopenable";
  std::filesystem::remove_all(dir);
  sim_test::make_test_folder(dir / "folder" / "dravo_server.log");
  std::ofstream(dir / "logs") << "a file where the folder belongs";
  for (const std::filesystem::path& file :
       {dir / "logs" / "dravo_server.log", dir / "folder" / "dravo_server.log"}) {
    SCOPED_TRACE(file.string());
    EXPECT_NO_THROW(setup_server_logger(file.string()));
    ASSERT_EQ(spdlog::default_logger()->name(), "dravo_server");
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);
    spdlog::info("still logging");
    shutdown_server_logger();
  }
  if (!HasFailure()) sim_test::remove_test_folder(dir);
}

}  // namespace
