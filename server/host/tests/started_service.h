// A server that `dravo-sim start-service` started, as the service control
// manager starts one: not the test's child, so neither a destructor of the
// test's nor the kernel ends it with the test. The guard kills it when the
// test ends, on every path (a failed assertion included), and a watchdog
// child kills it when the test process dies (a crash, or ctest's kill at a
// time-out): the watchdog waits on a pipe that only the test holds open.
//
//   host_test::StartedService service;
//   ASSERT_TRUE(service.Start(port)) << service.tool_output();  // the server installed
//   ...
//   EXPECT_TRUE(service.Stop(60s)) << service.tool_output();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/host/tests/run_program.h"
#include "server/host/tests/server_process.h"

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
    Watch();
    return true;
  }

  pid_t pid() const { return pid_; }
  bool Ended() const { return pid_ <= 0 || process_ended(pid_); }

  bool WaitEnded(std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Ended();
  }

  // The stop control, and the end of the process that it must bring.
  bool Stop(std::chrono::seconds limit) { return Tool({"service", "stop"}).code == 0 && WaitEnded(limit); }

  // What the last dravo-sim run of Start or Stop printed.
  const std::string& tool_output() const { return tool_output_; }

  // SIGKILL, and the wait until the process is gone, so that its port is free.
  void Kill() {
    if (watchdog_ > 0) {
      ::kill(watchdog_, SIGKILL);
      ::waitpid(watchdog_, nullptr, 0);
      watchdog_ = -1;
    }
    if (watched_ >= 0) ::close(watched_);
    watched_ = -1;
    if (!Ended()) {
      ::kill(pid_, SIGKILL);
      WaitEnded(std::chrono::seconds(30));
    }
    pid_ = -1;
  }

 private:
  Result Tool(const std::vector<std::string>& args) {
    Result result = run(DRAVO_SIM_TOOL, args);
    tool_output_ = "dravo-sim exited with " + std::to_string(result.code) + ":\n" + result.output;
    return result;
  }

  // The watchdog keeps only the pipe's read end; it reads end-of-file once
  // the test's write end is closed, which only the test's death does here.
  void Watch() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    watchdog_ = ::fork();
    if (watchdog_ == 0) {
      ::dup2(ends[0], STDIN_FILENO);
      ::close_range(STDERR_FILENO + 1, ~0U, 0);
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
      }
      ::kill(pid_, SIGKILL);
      ::_exit(0);
    }
    ::close(ends[0]);
    watched_ = ends[1];
  }

  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  int watched_ = -1;  // the pipe's write end
  std::string tool_output_;
};

}  // namespace host_test
