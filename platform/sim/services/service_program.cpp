/*
 * Turns a service's recorded image path into a child process and ties that child's life to a
 * ServiceProgram. start_service_program looks up the record, splits the path into words, spawns
 * the program with the start marker in its environment, records it as START_PENDING under the
 * child's identity and hands over the pid. From then on pid_ is the object's whole state: a
 * positive value is a child still to be reaped, and wait, release or moving it away sets it back
 * to -1.
 */
#include "platform/sim/services/service_program.h"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/paths.h"
#include "platform/sim/services/service_control_manager.h"
#include "platform/sim/services/service_database.h"
#include "platform/sim/services/service_status_file.h"

extern char** environ;

namespace sim {
namespace {

bool is_windows_path(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The environment of this process with the start marker naming `service`.
std::vector<std::string> service_environment(std::string_view service) {
  const std::string prefix = std::string(kServiceStartMarker) + "=";
  std::vector<std::string> env;
  // A marker inherited from this process is left out, so the child finds a single one that names
  // its own service.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + std::string(service));
  return env;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged. The closing
// null is how posix_spawn finds the end of the array.
std::vector<char*> c_array(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ServiceProgram::ServiceProgram(ServiceProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

ServiceProgram& ServiceProgram::operator=(ServiceProgram&& other) noexcept {
  if (this != &other) {
    if (running()) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child before its pid is overwritten; otherwise it would stay a zombie.
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ServiceProgram::~ServiceProgram() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait();
}

int ServiceProgram::wait() {
  if (!running()) return -1;
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid_, &status, 0);
  while (rc < 0 && errno == EINTR);
  // Cleared even when waitpid failed, so the destructor cannot later signal a pid that the system
  // has given to another process.
  pid_ = -1;
  if (rc < 0) return -1;
  // A program ended by SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::vector<std::string> image_command_line(std::string_view binary_path) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < binary_path.size() && binary_path[i] == ' ') ++i;
  if (i < binary_path.size() && binary_path[i] == '"') {
    const std::size_t end = binary_path.find('"', i + 1);
    // Blanks inside the quotes belong to the program's path. Without a closing quote the rest of
    // the text is the program.
    words.emplace_back(binary_path.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
    i = end == std::string_view::npos ? binary_path.size() : end + 1;
  }
  while (i < binary_path.size()) {
    if (binary_path[i] == ' ') {
      ++i;
      continue;
    }
    // The last word has no blank after it; find then gives npos, which min cuts to the length.
    const std::size_t end = std::min(binary_path.find(' ', i), binary_path.size());
    words.emplace_back(binary_path.substr(i, end - i));
    i = end;
  }
  if (!words.empty() && is_windows_path(words[0])) words[0] = plat::host_path(words[0]).string();
  return words;
}

int start_service_program(std::string_view name, const std::vector<std::string>& extra_args,
                          ServiceProgram& program) {
  ServiceRecord record;
  if (const int rc = find_service(name, record); rc < 0) return rc;
  std::vector<std::string> args = image_command_line(record.binary_path);
  if (args.empty()) return -EINVAL;
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> env = service_environment(record.name);
  std::vector<char*> argv = c_array(args);
  std::vector<char*> envp = c_array(env);
  posix_spawn_file_actions_t no_console;
  posix_spawn_file_actions_init(&no_console);
  posix_spawn_file_actions_addopen(&no_console, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&no_console, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in order, so standard output is already the null device when it is
  // duplicated.
  posix_spawn_file_actions_adddup2(&no_console, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &no_console, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&no_console);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc) return -rc;
  write_service_state(record.name, plat::SERVICE_START_PENDING, identify(pid));
  // Kills and reaps a program the caller's object still held. A failed start returns earlier and
  // leaves that one running.
  program = ServiceProgram();
  program.pid_ = pid;
  return 0;
}

}  // namespace sim
