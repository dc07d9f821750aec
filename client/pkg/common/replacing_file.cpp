#include "client/pkg/common/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dravoctl::common {

namespace {

Error Failure(const char* action, const std::string& path, int error) {
  return Error::Plain(std::string(action) + " " + path + ": " + std::strerror(error));
}

// "<folder>/.<name>.XXXXXX", the template of the new file beside `path`. The name is cut so
// that the template stays a valid file name wherever `path` is one.
std::string TemporaryTemplate(const std::string& path) {
  static constexpr char kSuffix[] = ".XXXXXX";
  static constexpr size_t kMaxName = NAME_MAX - 1 - (sizeof kSuffix - 1);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name.substr(0, kMaxName) + kSuffix;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` names one of `own_files` (by identity, whatever the spelling).
bool IsOwnFile(const std::string& path, const std::vector<std::string>& own_files) {
  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) return false;
  for (const std::string& own : own_files) {
    struct stat st{};
    if (::stat(own.c_str(), &st) == 0 && SameFile(st, target)) return true;
  }
  return false;
}

// A device, FIFO or socket written in place, checked on the open file. Opened without
// blocking, so a FIFO nobody reads is refused (ENXIO) instead of waited on; writes block
// again afterwards. Only a character device (/dev/null, a terminal) may be another
// account's: the page would reach whoever holds a FIFO, socket or block device.
Result<int> OpenInPlace(const std::string& path, bool fifo) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fifo && errno == ENXIO ? Error::Plain("open " + path + ": no process reads it")
                                            : Failure("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure("open", path, error);
  }
  if (!S_ISCHR(st.st_mode) && st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error::Plain("open " + path + ": owned by uid " + std::to_string(st.st_uid) +
                        ", not by this account");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure("open", path, error);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ReplacingFile>> ReplacingFile::Open(
    const std::string& path, const std::vector<std::string>& own_files) {
  if (IsOwnFile(path, own_files))
    return Error::Plain("open " + path + ": a file of dravoctl's own");
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return Failure("open", path, ELOOP);
    const Result<int> fd = OpenInPlace(path, S_ISFIFO(st.st_mode));
    if (!fd.ok()) return *fd.error;
    return std::unique_ptr<ReplacingFile>(new ReplacingFile(path, "", fd.value));
  }
  // mkostemp creates with O_EXCL and mode 0600: a name someone placed, a link among them,
  // is never opened.
  std::string name = TemporaryTemplate(path);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return Failure("open", path, errno);
  name = buffer.data();
  return std::unique_ptr<ReplacingFile>(new ReplacingFile(path, name, fd));
}

ReplacingFile::~ReplacingFile() {
  Discard();
  if (fd_ >= 0) ::close(fd_);
}

MaybeError ReplacingFile::Commit() {
  if (temporary_.empty()) return std::nullopt;
  if (::fsync(fd_) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    Discard();
    return Failure("write", path_, error);
  }
  temporary_.clear();
  return std::nullopt;
}

void ReplacingFile::Discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace dravoctl::common
