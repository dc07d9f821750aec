// The operator's tools against the real dravo_server on a fresh simulated
// machine: every scenario starts the server as a child and drives it with
// dravoctl and dravo-sim, exactly as typed at a shell (no shell in between).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "server/host/tests/server_process.h"

namespace scenario {

using namespace std::chrono_literals;

struct Result {
  int code = -1;  // the exit code, 128 + signal when killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs `program` with `args`, its output taken from one pipe.
inline Result run(const std::string& program, const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  Result result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The default machine's names of NVMe drive `drive`.
inline std::string nqn(int drive) { return "nqn.2024-01.com.dravo:sim-nvme-" + std::to_string(drive); }
inline std::string controller(int drive) { return "nvme" + std::to_string(drive); }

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

class Scenario : public sim_test::FreshRoot {
 protected:
  static constexpr int kConsolePort = 50056;

  void SetUp() override {
    FreshRoot::SetUp();
    const std::filesystem::path linux_root = root_ / "linux";
    std::filesystem::create_directories(linux_root);
    ::setenv("DRAVOCTL_ROOT", linux_root.c_str(), 1);
    const Result installed = Sim({"install"});
    ASSERT_EQ(installed.code, 0) << installed.output;
  }

  void TearDown() override {
    server_.reset();
    ::unsetenv("DRAVO_SIM_MACHINE");
    // A rebuilt drive's image fills its whole size; a failed scenario's machine stays to be read.
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  // A machine file of the scenario's own; call before the server starts.
  void UseMachine(const std::string& yaml) {
    const std::filesystem::path file = root_ / "machine.yaml";
    std::ofstream(file) << yaml;
    ::setenv("DRAVO_SIM_MACHINE", file.c_str(), 1);
  }

  static Result Dravoctl(const std::vector<std::string>& args) { return run(DRAVOCTL_PROGRAM, args); }
  static Result Sim(const std::vector<std::string>& args) { return run(DRAVO_SIM_TOOL, args); }

  // dravoctl against the server on `port`, which must succeed.
  static std::string Ctl(std::vector<std::string> args, int port = kConsolePort) {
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

  // `dravo_server debug` (or `args`), answering on `port`.
  void StartServer(std::vector<std::string> args = {"debug"}, int port = kConsolePort) {
    server_.emplace(std::move(args));
    ASSERT_TRUE(wait_for_ping(port, 30s)) << host_test::server_log();
  }

  // Ctrl-C, and the orderly exit it must give.
  void StopServer() {
    ASSERT_TRUE(server_);
    server_->Interrupt();
    EXPECT_EQ(server_->Wait(60s), 0) << host_test::server_log();
    server_.reset();
  }

  host_test::PortLock port_lock_;  // kept across a restart of the server
  std::optional<host_test::ServerProcess> server_;
};

}  // namespace scenario
