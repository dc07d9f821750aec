// The real dravo_server, started as a service on the test's own port, and
// the files it keeps: it writes only files of its own, reads only small
// regular files at start, and makes private what an earlier version left
// readable.
//
//   1. Plant what another account could leave in the server's folders.
//   2. Install and start the service; wait until it answers.
//   3. Check what it wrote, read and changed; stop it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/host/api_probe.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/run_program.h"
#include "server/host/tests/server_process.h"
#include "server/host/tests/started_service.h"
#include "server/host/tests/test_port.h"
#include "server/hw/sys/install_paths.h"

namespace {

using namespace std::chrono_literals;
using std::filesystem::perms;

perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::symlink_status(path).permissions() & perms::all;
}

class ServerFiles : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    port_lock_.emplace(host_test::test_port());
    const host_test::Result tool = host_test::run(DRAVO_SIM_TOOL, {"install"});
    ASSERT_EQ(tool.code, 0) << tool.output;
    const host_test::Result server = host_test::run(DRAVO_SERVER_PROGRAM, {"install"});
    ASSERT_EQ(server.code, 0) << server.output;
  }

  // Starts the service on the test's port and waits until it answers.
  void StartService() {
    ASSERT_TRUE(service_.Start(host_test::test_port())) << service_.tool_output();
    ASSERT_TRUE(wait_for_ping(host_test::test_port(), 60s)) << host_test::server_log();
    ASSERT_EQ(host_test::port_listener_problem(host_test::test_port(), service_.pid()), "");
  }

  void StopService() { EXPECT_TRUE(service_.Stop(60s)) << service_.tool_output(); }

  // A management call that only an activated service answers (0).
  static int ListDriveGroups() {
    return host_test::run(DRAVOCTL_PROGRAM,
                          {"list", "dg", "--daemon-port", std::to_string(host_test::test_port())})
        .code;
  }

  static std::filesystem::path host(const std::string& windows_path) {
    return plat::host_path(windows_path);
  }

  std::optional<host_test::PortLock> port_lock_;
  host_test::StartedService service_;
};

// Links planted as the configuration's temporary file and as the event
// database are neither followed nor written through, and a server
// configuration file that is a device is refused, not read without end.
TEST_F(ServerFiles, PlantedLinksAndDevicesAreNeitherFollowedNorRead) {
  const std::filesystem::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "not the server's";
  const std::filesystem::path temporary = host(get_config_path() + ".tmp");
  std::filesystem::create_directories(temporary.parent_path());
  std::filesystem::create_symlink(outside, temporary);
  std::filesystem::create_directories(host(get_server_conf_path()).parent_path());
  std::filesystem::create_symlink("/dev/zero", host(get_server_conf_path()));

  StartService();
  // The start commits the configuration through its temporary file.
  const std::filesystem::path config = host(get_config_path());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(config)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
  EXPECT_EQ(host_test::read_text(outside), "not the server's");
  EXPECT_NE(host_test::server_log().find("[error] Refused to read " + get_server_conf_path() +
                                         ": not a regular file"),
            std::string::npos)
      << host_test::server_log();
  StopService();

  // The event database: its open stops at the link.
  std::filesystem::remove(host(get_event_db_path()));
  std::filesystem::create_symlink(outside, host(get_event_db_path()));
  StartService();
  EXPECT_NE(host_test::server_log().find("[error] Failed to open event database"),
            std::string::npos);
  StopService();
  EXPECT_TRUE(std::filesystem::is_symlink(host(get_event_db_path())));
  EXPECT_EQ(host_test::read_text(outside), "not the server's");

  // Its journal: moved aside, and the service starts with its event log.
  std::filesystem::remove(host(get_event_db_path()));
  const std::string journal = get_event_db_path() + "-journal";
  std::filesystem::create_symlink(outside, host(journal));
  StartService();
  EXPECT_EQ(ListDriveGroups(), 0) << host_test::server_log();
  EXPECT_NE(host_test::server_log().find("[warning] Moved " + journal + " aside as " + journal +
                                         ".bad: not a regular file"),
            std::string::npos)
      << host_test::server_log();
  StopService();
  EXPECT_TRUE(std::filesystem::is_symlink(host(journal + ".bad")));
  EXPECT_EQ(host_test::read_text(outside), "not the server's");
}

// Links planted as the server log and the stdout log are refused, not
// written through, and the service starts all the same.
TEST_F(ServerFiles, LinksPlantedAsTheLogsAreNotWrittenThrough) {
  const std::filesystem::path outside = root_ / "outside.txt";
  std::ofstream(outside) << "not the server's";
  for (const std::string& log : {get_log_file_path(), get_stdout_log_path()}) {
    std::filesystem::remove(host(log));  // the install verb made them
    std::filesystem::create_symlink(outside, host(log));
  }
  StartService();
  EXPECT_EQ(ListDriveGroups(), 0);
  StopService();
  EXPECT_EQ(host_test::read_text(outside), "not the server's");
  EXPECT_TRUE(std::filesystem::is_symlink(host(get_log_file_path())));
  EXPECT_TRUE(std::filesystem::is_symlink(host(get_stdout_log_path())));
}

// A server configuration file far larger than its five switches is refused
// with one line: it is read once a start, not again for each drive that
// starts.
TEST_F(ServerFiles, AnOversizedServerConfigurationIsRefusedOnce) {
  const std::filesystem::path conf = host(get_server_conf_path());
  std::filesystem::create_directories(conf.parent_path());
  std::ofstream(conf) << "[global]\nhold_pd_handle=false\n#" << std::string(16 * 1024, 'x') << "\n";
  StartService();
  const host_test::Result created = host_test::run(
      DRAVOCTL_PROGRAM, {"create", "pd", "nqn.2024-01.com.dravo:sim-nvme-0",
                         "nqn.2024-01.com.dravo:sim-nvme-1", "--daemon-port",
                         std::to_string(host_test::test_port())});
  EXPECT_EQ(created.code, 0) << created.output;
  const std::string log = host_test::server_log();
  const std::string refusal = "[error] Refused to read " + get_server_conf_path() + ": ";
  const std::size_t first = log.find(refusal);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << log;
  StopService();
}

// Files that an earlier version left readable to every account are for
// administrators once the server has started: the event database, the logs,
// those of earlier starts included, and the drives' images.
TEST_F(ServerFiles, FilesLeftReadableByAnEarlierServerArePrivateAfterTheStart) {
  const std::filesystem::path readable[] = {
      host(get_event_db_path()),  // an empty file is an empty database
      host(get_log_file_path()),  // the install verb made it, and the stdout log
      host(get_stdout_log_path()),
      host(get_log_dir() + "dravo_server.1.log"),
      host(get_log_dir() + "dravo_server.stdout.7.log"),
      root_ / "machine" / "images" / "nvme0.img",
  };
  for (const std::filesystem::path& file : readable) {
    std::filesystem::create_directories(file.parent_path());
    if (!std::filesystem::exists(file)) std::ofstream(file).flush();
    std::filesystem::permissions(file, perms::owner_read | perms::owner_write | perms::group_read |
                                           perms::others_read);
  }

  StartService();
  for (const std::filesystem::path& file : readable)
    EXPECT_EQ(mode_of(file), perms::owner_read | perms::owner_write) << file;
  StopService();
}

}  // namespace
