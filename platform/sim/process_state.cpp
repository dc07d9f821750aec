#include "platform/sim/process_state.h"

#include <signal.h>
#include <unistd.h>
// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace sim {
namespace {

struct ProcessStat {
  char state = 0;
  std::uint64_t started = 0;
};

// /proc/<pid>/stat's state and start; state 0 when there is no such process.
ProcessStat read_stat(pid_t pid) {
  if (pid <= 0) return {};
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The fields follow the command's closing parenthesis, which may itself hold one:
  // the state first, the start the 20th.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  if (!(fields >> stat.state)) return {};
  for (int field = 4; field < 22; ++field) fields >> skipped;
  if (!(fields >> stat.started)) return {};
  return stat;
}

bool is(const ProcessStat& stat, const ProcessIdentity& process) {
  return stat.state != 0 && process.started != 0 && stat.started == process.started;
}

}  // namespace

ProcessIdentity identify(pid_t pid) {
  const ProcessStat stat = read_stat(pid);
  return {pid, stat.state != 0 ? stat.started : 0};
}

bool process_runs(const ProcessIdentity& process) {
  const ProcessStat stat = read_stat(process.pid);
  return is(stat, process) && stat.state != 'Z' && stat.state != 'X';
}

int kill_process(const ProcessIdentity& process) {
  // The descriptor holds the process: once it is open and the start matches,
  // the signal cannot reach whoever gets the id next.
  const int pidfd = ::pidfd_open(process.pid, 0);
  if (pidfd < 0) return 0;
  if (is(read_stat(process.pid), process)) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (process_runs(process)) {
    if (std::chrono::steady_clock::now() > deadline) return -ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace sim
