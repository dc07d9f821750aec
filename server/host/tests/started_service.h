// A server that `dravo-sim start-service` started, as the service control
// manager starts one: not the test's child, so neither a destructor of the
// test's nor the kernel ends it with the test, nor a kill of the test's
// process tree (ctest's at a time-out). The guard kills it when the test
// ends, on every path (a failed assertion included), and a watchdog kills it
// when the test process dies (a crash, or ctest's kill): the watchdog waits
// on a pipe that only the test holds open, and is no child of the test's
// either, so that the kill of the tree passes it by as it passes the server.
// The process is held by a descriptor from the moment its id is read: once it
// is reaped the kernel may give its id to any other process, which no check
// or signal here may take for it.
//
//   host_test::StartedService service;
//   ASSERT_TRUE(service.Start(port)) << service.tool_output();  // the server installed
//   ...
//   EXPECT_TRUE(service.Stop(60s)) << service.tool_output();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/host/tests/port_listener.h"
#include "server/host/tests/run_program.h"

namespace host_test {

class StartedService {
 public:
  StartedService() = default;
  ~StartedService() { Kill(); }
  StartedService(const StartedService&) = delete;
  StartedService& operator=(const StartedService&) = delete;

  // `dravo-sim start-service DravoServer -p <port>`; false when it printed no
  // process id.
  bool Start(int port) {
    const Result started = Tool({"start-service", "DravoServer", "-p", std::to_string(port)});
    return started.code == 0 && Adopt(started.output);
  }

  // Takes the process id the tool printed; false when it printed none.
  bool Adopt(const std::string& printed) {
    Kill();
    char* end = nullptr;
    const long pid = std::strtol(printed.c_str(), &end, 10);
    if (end == printed.c_str() || pid <= 0) return false;
    pid_ = static_cast<pid_t>(pid);
    pidfd_ = ::pidfd_open(pid_, 0);  // fails only when it is gone already
    if (pidfd_ >= 0) Watch();
    return true;
  }

  pid_t pid() const { return pid_; }
  // Ended also while its parent, the guest's init, has not reaped it yet.
  bool Ended() const { return pidfd_ < 0 || Wait(0); }

  bool WaitEnded(std::chrono::seconds limit) const {
    return pidfd_ < 0 || Wait(static_cast<int>(std::chrono::milliseconds(limit).count()));
  }

  // The stop control, and the end of the process that it must bring.
  bool Stop(std::chrono::seconds limit) { return Tool({"service", "stop"}).code == 0 && WaitEnded(limit); }

  // What the last dravo-sim run of Start or Stop printed.
  const std::string& tool_output() const { return tool_output_; }

  // SIGKILL, and the wait until the process and its watchdog are gone, so
  // that its port is free and nothing of the test's is left running.
  void Kill() {
    if (watched_ >= 0) ::close(watched_);
    watched_ = -1;
    if (pidfd_ >= 0) {
      ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
      WaitEnded(std::chrono::seconds(30));
      ::close(pidfd_);
    }
    pidfd_ = -1;
    pid_ = -1;
    if (watchdog_gone_ >= 0) {
      // Its end of the pipe closes as it exits: end-of-file here.
      pollfd gone{watchdog_gone_, POLLIN, 0};
      while (::poll(&gone, 1, 30000) < 0 && errno == EINTR) {
      }
      ::close(watchdog_gone_);
    }
    watchdog_gone_ = -1;
  }

 private:
  Result Tool(const std::vector<std::string>& args) {
    Result result = run(DRAVO_SIM_TOOL, args);
    tool_output_ = "dravo-sim exited with " + std::to_string(result.code) + ":\n" + result.output;
    return result;
  }

  // Whether the process ends within `ms` milliseconds: its descriptor reads
  // as ready once it has.
  bool Wait(int ms) const {
    pollfd ended{pidfd_, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&ended, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc != 0;
  }

  // The watchdog, a grandchild in a session of its own whose parent exits at
  // once, keeps only the read end of the test's pipe (standard input), the
  // write end of one that tells the test it has gone (standard output) and
  // the process's descriptor. It reads end-of-file once the test's write end
  // is closed, by Kill or by the test's death, kills the process and exits;
  // it exits as well once the process has ended.
  void Watch() {
    int watch[2], gone[2];
    if (::pipe2(watch, O_CLOEXEC) != 0) return;
    if (::pipe2(gone, O_CLOEXEC) != 0) {
      ::close(watch[0]);
      ::close(watch[1]);
      return;
    }
    const pid_t parent = ::fork();
    if (parent == 0) {
      ::setsid();
      if (::fork() != 0) ::_exit(0);
      ::dup2(watch[0], STDIN_FILENO);
      ::dup2(gone[1], STDOUT_FILENO);
      const int nowhere = ::open("/dev/null", O_WRONLY);
      ::dup2(nowhere, STDERR_FILENO);
      const int process = STDERR_FILENO + 1;
      ::dup2(pidfd_, process);
      ::close_range(process + 1, ~0U, 0);
      pollfd ends[2] = {{STDIN_FILENO, POLLIN, 0}, {process, POLLIN, 0}};
      while (::poll(ends, 2, -1) < 0 && errno == EINTR) {
      }
      ::pidfd_send_signal(process, SIGKILL, nullptr, 0);
      ::_exit(0);
    }
    ::close(watch[0]);
    ::close(gone[1]);
    if (parent > 0) ::waitpid(parent, nullptr, 0);
    watched_ = watch[1];
    watchdog_gone_ = gone[0];
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int watched_ = -1;  // the write end of the watchdog's pipe
  int watchdog_gone_ = -1;  // the read end of the pipe the watchdog holds
  std::string tool_output_;
};

}  // namespace host_test
