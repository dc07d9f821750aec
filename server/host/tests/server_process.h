// The real dravo_server run as a child process on the test's fresh machine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "server/host/tests/port_lock.h"
#include "server/hw/sys/install_paths.h"

namespace host_test {

// `dravo_server debug` (or another console run), which serves on the console
// port and so holds its lock. The server ends with the test on every path:
// killed and reaped by the destructor, and killed by the kernel when the test
// process itself dies (a crash, or ctest's kill at a time-out), where no
// destructor runs.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != test) ::_exit(127);  // the test died before the line above
      std::vector<char*> argv{const_cast<char*>(DRAVO_SERVER_PROGRAM)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(DRAVO_SERVER_PROGRAM, argv.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Interrupt() const { ::kill(pid_, SIGINT); }

  // The low byte of the exit code, or -1 when the process did not end in time.
  int Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  PortLock port_lock_{kConsolePort};
  pid_t pid_ = -1;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string server_log() { return read_text(plat::host_path(get_log_file_path())); }
inline std::string stdout_log() { return read_text(plat::host_path(get_stdout_log_path())); }

}  // namespace host_test
