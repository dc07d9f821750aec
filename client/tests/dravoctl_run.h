// Runs the dravoctl program as a child process with its two output streams collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace dravoctl::testing {

struct Outcome {
  int code = -1;  // low byte of the exit code; -1 when killed at its time bound
  std::string out, err;
  std::chrono::milliseconds took{};
};

// As `stdout_file`: a pipe whose reading end is closed before the program starts.
inline constexpr const char* kNoReader = "(a pipe nobody reads)";

// How a run starts: `input` is the child's standard input (a closed pipe after it);
// `stdout_file`, when given, its standard output instead of the collecting pipe;
// `closed_fd` a standard descriptor it starts without; `environment` NAME=value entries
// added to its environment. A run still going at `bound` is killed.
struct RunSetup {
  std::string input;
  const char* stdout_file = nullptr;
  int closed_fd = -1;
  std::vector<std::string> environment;
  std::chrono::milliseconds bound{std::chrono::minutes(2)};
};

inline Outcome RunDravoctl(const std::vector<std::string>& args, const RunSetup& setup) {
  int out[2], err[2], in[2], unread[2] = {-1, -1};
  if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(in) != 0) return {};
  const char* stdout_file = setup.stdout_file;
  if (stdout_file == kNoReader && (::pipe(unread) != 0 || ::close(unread[0]) != 0)) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : setup.environment) ::putenv(const_cast<char*>(entry.c_str()));
    ::dup2(out[1], 1);
    if (stdout_file == kNoReader) ::dup2(unread[1], 1);
    else if (stdout_file) ::dup2(::open(stdout_file, O_WRONLY), 1);
    ::dup2(err[1], 2);
    ::dup2(in[0], 0);
    ::close(in[1]);
    // The pipes' own descriptors go too, so the descriptor left closed is the only gap.
    for (int fd : {out[0], out[1], err[0], err[1], in[0]})
      if (fd > 2) ::close(fd);
    if (setup.closed_fd >= 0) ::close(setup.closed_fd);
    std::vector<char*> argv{const_cast<char*>(DRAVOCTL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DRAVOCTL, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (unread[1] >= 0) ::close(unread[1]);
  if (!setup.input.empty() && ::write(in[1], setup.input.data(), setup.input.size()) < 0) {
  }
  ::close(in[1]);
  Outcome run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  bool killed = false;
  const auto end = start + setup.bound;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? ::poll(fds, 2, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (ready < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  pid_t reaped = 0;
  // The streams can close before the program ends (its last act is the exit).
  while (!killed && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      killed = true;
    } else {
      ::usleep(10000);
    }
  }
  if (reaped != pid) ::waitpid(pid, &status, 0);
  run.code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return run;
}

inline Outcome RunDravoctl(const std::vector<std::string>& args, const std::string& input = "",
                           const char* stdout_file = nullptr) {
  RunSetup setup;
  setup.input = input;
  setup.stdout_file = stdout_file;
  return RunDravoctl(args, setup);
}

}  // namespace dravoctl::testing
