/*
 * Starts a child with its standard output on a pipe, reads the pipe to its end, then waits for the
 * child. A start failure returns before anything is read.
 */
#include "client/pkg/common/linux_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace dravoctl::common {

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (argv.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return Error::Plain(std::string("cannot run a program: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on standard output stays open across exec, while both O_CLOEXEC pipe descriptors
  // close in the child.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return Error::Plain("exec: \"" + argv[0] + "\": " + std::strerror(spawned));
  }
  ProgramOutput result;
  char chunk[4096];
  ssize_t n;
  // End of file comes only once no write end is open, hence the close above. Waiting first could
  // hang: a child that fills the pipe blocks until someone reads.
  while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) result.output.append(chunk, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace dravoctl::common
