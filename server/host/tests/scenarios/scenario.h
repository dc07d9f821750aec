// The operator's tools against the real dravo_server on a fresh simulated
// machine: every scenario starts the server and drives it with dravoctl and
// dravo-sim, exactly as typed at a shell (no shell in between). The server
// runs as the service, started as the service control manager starts it, on
// the test's own port (test_port.h); scenarios about the console run
// `dravo_server debug` on the console port instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "server/host/api_probe.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/run_program.h"
#include "server/host/tests/server_process.h"
#include "server/host/tests/started_service.h"
#include "server/host/tests/test_port.h"

namespace scenario {

using namespace std::chrono_literals;

using host_test::Result;
using host_test::run;

// The default machine's names of NVMe drive `drive`.
inline std::string nqn(int drive) { return "nqn.2024-01.com.dravo:sim-nvme-" + std::to_string(drive); }
inline std::string controller(int drive) { return "nvme" + std::to_string(drive); }
// Whether `part` stands anywhere in `text`.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The simulator's code for a failed device I/O (ERROR_IO_DEVICE), for `fail` knobs.
inline constexpr const char* kIoDeviceError = "1117";

// The text after `label` (and its padding) on the first line that starts with it.
inline std::string field(const std::string& output, const std::string& label) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(label, 0) == 0) return line.substr(line.find_first_not_of(' ', label.size()));
  return {};
}

// Polls `done` every 200 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The scenario's server in either mode; destroying it kills it (SIGKILL).
struct ScenarioServer {
  std::optional<host_test::ServerProcess> console;
  host_test::StartedService service;
};

// Bytes virtual drive <dg>.<vd> has taken in completed writes (dravo-sim
// vd-written); 0 when the machine cannot tell.
inline std::uint64_t vd_written(int dg, int vd = 0) {
  const Result r = run(DRAVO_SIM_TOOL, {"vd-written", std::to_string(dg), std::to_string(vd)});
  return r.code == 0 ? std::strtoull(r.output.c_str(), nullptr, 10) : 0;
}

// Waits until the drive has taken more than `bytes` in writes, so that a
// write begun after them is under way. Polls as fast as the tool answers.
inline bool written_past(int dg, std::uint64_t bytes, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (vd_written(dg) <= bytes)
    if (std::chrono::steady_clock::now() >= end) return false;
  return true;
}

class Scenario : public sim_test::FreshRoot {
 protected:
  static constexpr int kConsolePort = host_test::kConsolePort;

  void SetUp() override {
    FreshRoot::SetUp();
    port_lock_.emplace(Port());
    const std::filesystem::path linux_root = root_ / "linux";
    std::filesystem::create_directories(linux_root);
    ::setenv("DRAVOCTL_ROOT", linux_root.c_str(), 1);
    const Result installed = Sim({"install"});
    ASSERT_EQ(installed.code, 0) << installed.output;
  }

  void TearDown() override {
    server_.reset();
    ::unsetenv("DRAVO_SIM_MACHINE");
  }

  // The port the test's service serves on.
  static int Port() { return host_test::test_port(); }

  // A machine file of the scenario's own; call before the server starts.
  void UseMachine(const std::string& yaml) {
    const std::filesystem::path file = root_ / "machine.yaml";
    std::ofstream(file) << yaml;
    ::setenv("DRAVO_SIM_MACHINE", file.c_str(), 1);
  }

  // dravoctl against the test's service unless `args` name a port.
  static Result Dravoctl(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--daemon-port") == args.end())
      args.insert(args.end(), {"--daemon-port", std::to_string(Port())});
    return run(DRAVOCTL_PROGRAM, args);
  }
  static Result Sim(const std::vector<std::string>& args) { return run(DRAVO_SIM_TOOL, args); }

  // dravoctl against the server on `port`, which must succeed.
  static std::string Ctl(std::vector<std::string> args, int port = Port()) {
    args.insert(args.end(), {"--daemon-port", std::to_string(port)});
    const Result r = Dravoctl(args);
    EXPECT_EQ(r.code, 0) << "dravoctl " << testing::PrintToString(args) << ":\n" << r.output;
    return r.output;
  }

  // dravo-sim, which must succeed.
  static std::string Hands(const std::vector<std::string>& args) {
    const Result r = Sim(args);
    EXPECT_EQ(r.code, 0) << "dravo-sim " << testing::PrintToString(args) << ":\n" << r.output;
    return r.output;
  }

  // The service (installed on first use), answering on the test's port.
  void StartServer() {
    if (!installed_) {
      const Result installed = run(DRAVO_SERVER_PROGRAM, {"install"});
      ASSERT_EQ(installed.code, 0) << installed.output;
      installed_ = true;
    }
    server_.emplace();
    ASSERT_TRUE(server_->service.Start(Port())) << server_->service.tool_output();
    ASSERT_TRUE(wait_for_ping(Port(), 60s)) << host_test::server_log();
    ASSERT_EQ(host_test::port_listener_problem(Port(), server_->service.pid()), "");
  }

  // `dravo_server debug`, answering on the console port.
  void StartConsole() {
    console_lock_.emplace(kConsolePort);
    server_.emplace();
    server_->console.emplace(std::vector<std::string>{"debug"});
    ASSERT_TRUE(wait_for_ping(kConsolePort, 30s)) << host_test::server_log();
    ASSERT_EQ(host_test::port_listener_problem(kConsolePort, server_->console->pid()), "");
  }

  // The orderly stop of the mode: the stop control for the service, which then
  // ends its process; Ctrl-C for the console, and the exit code 0 it must give.
  void StopServer() {
    ASSERT_TRUE(server_);
    if (server_->console) {
      server_->console->Interrupt();
      EXPECT_EQ(server_->console->Wait(60s), 0) << host_test::server_log();
    } else {
      EXPECT_TRUE(server_->service.Stop(60s)) << server_->service.tool_output() << host_test::server_log();
    }
    server_.reset();
  }

  // Both kept across a restart of the server, and released after it.
  std::optional<host_test::PortLock> port_lock_;
  std::optional<host_test::PortLock> console_lock_;
  std::optional<ScenarioServer> server_;
  bool installed_ = false;
};

}  // namespace scenario
