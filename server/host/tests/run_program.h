// Runs a program as typed at a shell (no shell in between) and collects what
// it printed, within a bound: a run that outlives it is killed and fails the
// test with what it printed, instead of holding the test to its time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace host_test {

// Well past the longest any test waits on a run it started (60 s, a run held
// by a knob until the test releases it) and past a loaded machine's slowest
// answers, well inside a test's own time-out.
inline constexpr std::chrono::seconds kRunBound{180};

struct Result {
  int code = -1;  // the exit code, 128 + signal when killed
  std::string output;  // standard output and standard error, interleaved
};

namespace detail {

// The test one of whose runs outlived its bound: its later runs are refused,
// so that a hung server fails the test once, not once a run.
inline std::atomic<const testing::TestInfo*>& hung_test() {
  static std::atomic<const testing::TestInfo*> test{nullptr};
  return test;
}

// Feeds `input` to the child and collects its output until it has ended and
// its output is drained, or until `deadline`; false at the deadline. The
// input goes through a socket, sent with MSG_NOSIGNAL: a child that ends
// before reading it all (a crash knob's kill) only stops the feeding.
inline bool collect(int output, int& to_child, const std::string* input, int ended,
                    std::chrono::steady_clock::time_point deadline, std::string& printed) {
  std::size_t sent = 0;
  bool exited = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3] = {{output, POLLIN, 0}, {to_child, POLLOUT, 0}, {exited ? -1 : ended, POLLIN, 0}};
    // Once it has ended, only what it left in the pipe: a process it started
    // may hold the pipe open longer.
    const int ready = ::poll(fds, 3, exited ? 0 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 && exited;
    if (fds[0].revents) {
      char buffer[4096];
      const ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n > 0) printed.append(buffer, n);
      if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
    if (fds[1].revents) {
      const ssize_t n = ::send(to_child, input->data() + sent, input->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += n;
      if (sent == input->size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(to_child);
        to_child = -1;
      }
    }
    if (fds[2].revents) exited = true;
  }
}

}  // namespace detail

// Runs `program` with `args`, its output taken from one pipe; with `input`,
// its standard input reads that text and then ends. `environment` adds
// NAME=value entries to the program's environment alone. A run that has not
// ended within `bound` is killed (SIGKILL) and fails the test, and the test's
// later runs fail at once.
inline Result run(const std::string& program, const std::vector<std::string>& args,
                  const std::string* input = nullptr, const std::vector<std::string>& environment = {},
                  std::chrono::milliseconds bound = kRunBound) {
  std::string command = program;
  for (const std::string& arg : args) command += " " + arg;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (test && detail::hung_test() == test) {
    ADD_FAILURE() << command << " not run: an earlier run of this test did not end within its bound";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int pipe_ends[2];
  int input_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_ends) != 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    if (input) ::dup2(input_ends[0], STDIN_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  if (input) ::close(input_ends[0]);
  int to_child = input_ends[1];
  if (input && input->empty()) {
    ::close(to_child);
    to_child = -1;
  }
  const int ended = ::pidfd_open(pid, 0);  // its own child, not yet waited for
  Result result;
  const bool in_time = detail::collect(pipe_ends[0], to_child, input, ended, deadline, result.output);
  if (to_child >= 0) ::close(to_child);  // input it never took in full
  ::close(pipe_ends[0]);
  if (!in_time) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended >= 0) ::close(ended);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!in_time) {
    detail::hung_test() = test;
    ADD_FAILURE() << command << " did not end within " << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
                  << " s and was killed; it printed:\n"
                  << result.output;
  }
  return result;
}

}  // namespace host_test
