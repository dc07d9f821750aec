// CreatePipe, CreateProcessA and the command interpreter.
#include "platform/process.h"

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/sim/machine/io_handles.h"
#include "platform/sim/machine/machine.h"

extern char** environ;

namespace plat {
namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A child process; waited for through a pidfd so that no thread watches it.
class ProcessObject final : public sim::HandleObject {
 public:
  // The pidfd becomes readable when the child ends, which is what lets wait() poll with a time
  // limit; waitpid has none.
  explicit ProcessObject(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  // A child that has ended without being waited for is collected here; WNOHANG keeps the release
  // of a running child's object from blocking.
  ~ProcessObject() override {
    if (!reaped_) ::waitpid(pid_, nullptr, WNOHANG);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  // A poll result of 0 means the time ran out. Otherwise waitpid collects the status, which the
  // kernel hands out only once, so reaped_ makes later calls return at once and exit_code_ keeps
  // the result. A child that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
  bool wait(DWORD milliseconds) {
    if (!reaped_) {
      pollfd p{pidfd_, POLLIN, 0};
      const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds);
      if (pidfd_ >= 0 && ::poll(&p, 1, timeout) == 0) return false;
      int status = 0;
      const pid_t reaped = ::waitpid(pid_, &status, 0);
      reaped_ = reaped == pid_ || errno == ECHILD;
      if (reaped == pid_)
        exit_code_ = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                       : 128 + static_cast<DWORD>(WTERMSIG(status));
    }
    return true;
  }
  // A zero wait makes this a poll: STILL_ACTIVE while the child runs, the stored code afterwards.
  DWORD exit_code() { return wait(0) ? exit_code_ : STILL_ACTIVE; }

 private:
  const pid_t pid_;
  const int pidfd_;
  bool reaped_ = false;
  DWORD exit_code_ = 0;
};

// Gives hThread a handle separate from the process handle. wait_process finds no ProcessObject
// behind it and returns false.
class ThreadObject final : public sim::HandleObject {};

// Words of a command line, split as the platform's C run time splits them:
// blanks separate, double quotes group, a backslash escapes a quote.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // `any` tells an empty quoted word from no word at all: a "" "b c" gives a, an empty string and
  // b c, while a run of blanks adds nothing.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Only a backslash right before a quote is special, so the backslashes in C:\dir\x stay as
    // they are.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      word.push_back('"');
      ++i;
      any = true;
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// The -1 for a handle that is no FdHandle makes CreateProcessA put /dev/null in its place.
int fd_of(HANDLE handle) {
  auto fd = sim::find_handle_as<sim::FdHandle>(handle);
  return fd ? fd->fd() : -1;
}

}  // namespace

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, SECURITY_ATTRIBUTES*, DWORD) {
  if (const DWORD e = sim::Machine::get().faults().hit("CreatePipe")) return fail(e);
  int fds[2];
  // O_CLOEXEC keeps both ends out of spawned children, except for the copies dup2 makes as
  // standard streams. A child holding a stray write end would keep the reader from seeing end of
  // file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sim::win32_error_of(errno));
  *read_pipe = sim::add_handle(std::make_shared<sim::FdHandle>(fds[0], true, false));
  *write_pipe = sim::add_handle(std::make_shared<sim::FdHandle>(fds[1], true, false));
  return TRUE;
}

BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL, DWORD, LPVOID, LPCSTR current_directory,
                    STARTUPINFOA* startup, PROCESS_INFORMATION* info) {
  if (const DWORD e = sim::Machine::get().faults().hit("CreateProcess")) return fail(e);
  std::vector<std::string> words = split_command_line(command_line ? command_line : "");
  if (application_name) words.insert(words.begin(), application_name);
  if (words.empty()) return fail(ERROR_INVALID_PARAMETER);
  // A program on a drive ("C:\Program Files\...") lives on the machine.
  const std::string& program = words[0];
  if (program.size() > 2 && std::isalpha(static_cast<unsigned char>(program[0])) && program[1] == ':')
    words[0] = host_path(program).string();
  std::vector<char*> argv;
  // argv points into the strings of `words`, so these must not change between here and the spawn;
  // the drive path is therefore replaced earlier.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool std_handles = startup && (startup->dwFlags & STARTF_USESTDHANDLES);
  const HANDLE handles[3] = {std_handles ? startup->hStdInput : nullptr,
                             std_handles ? startup->hStdOutput : nullptr,
                             std_handles ? startup->hStdError : nullptr};
  // All three standard descriptors are set explicitly. Without STARTF_USESTDHANDLES they go to
  // /dev/null, not to this process's own streams.
  for (int target = 0; target < 3; ++target) {
    const int fd = fd_of(handles[target]);
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target ? O_WRONLY : O_RDONLY, 0);
  }
  if (current_directory) posix_spawn_file_actions_addchdir_np(&actions, current_directory);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets translated.
  if (rc != 0) return fail(rc == ENOENT ? ERROR_FILE_NOT_FOUND : sim::win32_error_of(rc));
  info->hProcess = sim::add_handle(std::make_shared<ProcessObject>(pid));
  info->hThread = sim::add_handle(std::make_shared<ThreadObject>());
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  auto p = sim::find_handle_as<ProcessObject>(process);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  *exit_code = p->exit_code();
  return TRUE;
}

// Nothing is run: the line is recorded and the result depends on its first word alone, lower-cased
// and without .exe. TaskKill.EXE /F becomes taskkill and gives 0; the same name behind a path
// gives 9009.
int system(const char* command_line) {
  const std::string line = command_line ? command_line : "";
  sim::Machine::get().record_command(line);
  const std::vector<std::string> words = split_command_line(line);
  std::string program = words.empty() ? "" : words[0];
  for (char& c : program) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (program.size() > 4 && program.substr(program.size() - 4) == ".exe") program.resize(program.size() - 4);
  return program == "diskperf" || program == "taskkill" ? 0 : 9009;
}

}  // namespace plat

namespace sim {

// Waits on a process handle for WaitForSingleObject; false when `handle` is no process.
bool wait_process(plat::HANDLE handle, plat::DWORD milliseconds, bool* ended) {
  auto p = find_handle_as<plat::ProcessObject>(handle);
  if (!p) return false;
  *ended = p->wait(milliseconds);
  return true;
}

}  // namespace sim
