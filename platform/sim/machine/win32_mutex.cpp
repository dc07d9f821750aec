// CreateMutexW and OpenMutexW: a named mutex is an flock on a lock file under the
// machine's root, held by the creating handle, so it spans the processes of one
// machine, never two machines, and ends with its creator even when that crashes.
// The machine's knob "CreateMutex" makes a creation fail.
#include "platform/win32_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/sim/machine/handles.h"
#include "platform/sim/machine/io_handles.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/wide_text.h"

namespace plat {
namespace {

class NamedMutex : public sim::HandleObject {
 public:
  explicit NamedMutex(int fd) : fd_(fd) {}
  ~NamedMutex() override { ::close(fd_); }

 private:
  const int fd_;
};

// The lock file of a name: every byte outside [A-Za-z0-9._-] is written as %XX,
// so "Global\Name" and "Global/Name" stay two names.
std::filesystem::path lock_file(LPCWSTR name) {
  std::string file;
  for (const char c : sim::to_utf8(name)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      file += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      file += escaped;
    }
  }
  return sim::root_dir() / "mutexes" / (file + ".lock");
}

HANDLE fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Whether another handle holds the mutex: the creator's lock stops ours.
bool held_elsewhere(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

}  // namespace

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL, LPCWSTR name) {
  if (!name || !*name) return fail(ERROR_INVALID_PARAMETER);
  if (const DWORD e = sim::Machine::get().faults().hit("CreateMutex")) return fail(e);
  const std::filesystem::path file = lock_file(name);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sim::win32_error_of(errno));
  const bool exists = held_elsewhere(fd);
  const HANDLE handle = sim::add_handle(std::make_shared<NamedMutex>(fd));
  SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  if (!name || !*name) return fail(ERROR_INVALID_PARAMETER);
  const int fd = ::open(lock_file(name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : sim::win32_error_of(errno));
  if (!held_elsewhere(fd)) {
    ::close(fd);  // releases the lock we just took: nobody created the mutex
    return fail(ERROR_FILE_NOT_FOUND);
  }
  const HANDLE handle = sim::add_handle(std::make_shared<NamedMutex>(fd));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace plat
