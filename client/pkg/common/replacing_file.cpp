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

}  // namespace

Result<std::unique_ptr<ReplacingFile>> ReplacingFile::Open(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return Failure("open", path, ELOOP);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failure("open", path, errno);
    return std::unique_ptr<ReplacingFile>(new ReplacingFile(path, "", fd));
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
