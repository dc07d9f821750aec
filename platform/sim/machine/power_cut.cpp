#include "platform/sim/machine/power_cut.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/machine/power_cut_journal.h"

namespace sim {

std::optional<std::uint64_t> parse_power_cut_seed(std::string_view text) {
  if (text == "lose-all") return kPowerCutLoseAll;
  if (text.empty()) return std::nullopt;
  std::uint64_t seed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || seed > (kPowerCutLoseAll - 1 - (c - '0')) / 10) return std::nullopt;
    seed = seed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return seed;
}

PowerCut& PowerCut::get() {
  static PowerCut* const instance = [] {
    // A normal exit loses nothing: the journal goes with the process.
    std::atexit([] { PowerCut::get().disarm(false); });
    return new PowerCut;
  }();
  return *instance;
}

int PowerCut::arm(const std::filesystem::path& root, std::uint64_t seed) {
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::weakly_canonical(root, ec);
  std::filesystem::create_directories(where / "machine", ec);
  const std::filesystem::path file = power_cut_journal_path(where);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  AnnotatedLock lock(mutex_);
  if (journal_ >= 0) ::close(journal_);
  journal_ = fd;
  owner_ = ::getpid();
  root_ = where;
  sequence_ = 0;
  writes_of_.clear();
  append(journal_header(identify(::getpid()), seed));
  armed_.store(true, std::memory_order_relaxed);
  return 0;
}

void PowerCut::disarm(bool keep_journal) {
  AnnotatedLock lock(mutex_);
  armed_.store(false, std::memory_order_relaxed);
  if (journal_ < 0) return;
  ::close(journal_);
  journal_ = -1;
  // A child that inherited the object is not the armed process.
  if (!keep_journal && owner_ == ::getpid()) ::unlink(power_cut_journal_path(root_).c_str());
}

void PowerCut::append(const std::string& record) {
  // One write() each: a process killed on its way leaves at most one torn
  // record last, which the cut ignores (its data write never began).
  const char* at = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(journal_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string PowerCut::relative(const std::filesystem::path& path) const {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
  const std::filesystem::path inside = full.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == "..") return full.string();
  return inside.string();
}

plat::DWORD PowerCut::write(const std::filesystem::path& path, int fd, std::uint64_t offset, const iovec* iov,
                            int count, const std::function<plat::DWORD()>& write) {
  if (!armed()) return write();
  AnnotatedLock lock(mutex_);
  struct stat st {};
  if (journal_ < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return write();
  JournaledWrite w;
  w.sequence = ++sequence_;
  w.path = relative(path);
  w.index = writes_of_[w.path]++;
  w.offset = offset;
  w.old_size = static_cast<std::uint64_t>(st.st_size);
  for (int i = 0; i < count; ++i) w.new_bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  if (offset < w.old_size) {
    w.old_bytes.resize(std::min<std::uint64_t>(w.new_bytes.size(), w.old_size - offset));
    const ssize_t got = ::pread(fd, w.old_bytes.data(), w.old_bytes.size(), static_cast<off_t>(offset));
    w.old_bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  append(encode_write(w));
  return write();
}

plat::DWORD PowerCut::flush(const std::filesystem::path& path, const std::function<plat::DWORD()>& flush) {
  if (!armed()) return flush();
  std::uint64_t covered;
  {
    AnnotatedLock lock(mutex_);
    covered = sequence_;
  }
  const plat::DWORD error = flush();
  AnnotatedLock lock(mutex_);
  if (error == plat::ERROR_SUCCESS && journal_ >= 0) append(encode_flush(relative(path), covered));
  return error;
}

void PowerCut::renamed(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!armed()) return;
  AnnotatedLock lock(mutex_);
  if (journal_ >= 0) append(encode_rename(relative(from), relative(to)));
}

void PowerCut::dropped(const std::filesystem::path& path) {
  if (!armed()) return;
  AnnotatedLock lock(mutex_);
  if (journal_ >= 0) append(encode_drop(relative(path)));
}

int arm_power_cut_from_environment(const std::filesystem::path& root, std::string* error) {
  const char* value = std::getenv("DRAVO_SIM_POWER_CUT");
  if (!value) return 0;
  const std::optional<std::uint64_t> seed = parse_power_cut_seed(value);
  if (!seed) {
    *error = std::string("DRAVO_SIM_POWER_CUT: not a seed or lose-all: ") + value;
    return -EINVAL;
  }
  ::unsetenv("DRAVO_SIM_POWER_CUT");
  if (const int rc = PowerCut::get().arm(root, *seed); rc < 0) {
    *error = "cannot start the power-cut journal under " + root.string() + ": " + std::strerror(-rc);
    return rc;
  }
  return 0;
}

}  // namespace sim
