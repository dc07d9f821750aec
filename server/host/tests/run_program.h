// Runs a program as typed at a shell (no shell in between) and collects what
// it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace host_test {

struct Result {
  int code = -1;  // the exit code, 128 + signal when killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs `program` with `args`, its output taken from one pipe; with `input`,
// its standard input reads that text and then ends. `environment` adds
// NAME=value entries to the program's environment alone.
inline Result run(const std::string& program, const std::vector<std::string>& args,
                  const std::string* input = nullptr, const std::vector<std::string>& environment = {}) {
  int pipe_ends[2];
  int input_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  if (input && ::pipe2(input_ends, O_CLOEXEC) != 0) return {};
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
  bool input_written = true;
  if (input) {
    // The answers fit the pipe's buffer: written before the output is read.
    ::close(input_ends[0]);
    input_written = ::write(input_ends[1], input->data(), input->size()) == static_cast<ssize_t>(input->size());
    ::close(input_ends[1]);
  }
  Result result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = !input_written ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace host_test
