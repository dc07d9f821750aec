/*
 * Keeps one protobuf configuration file consistent while processes read and change it.
 * DeleteMdDriveGroup shows the full cycle: take FileLock, load, erase in memory, save, and release
 * the lock on return. LoadMDConfig and SaveMDConfig take no lock themselves, so a caller that
 * saves what it loaded has to hold the lock across both. Failures travel back as values, those of
 * system calls with the errno text.
 */
#include "client/internal/mdutil/md_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/internal/dvoutput/errors.h"
#include "client/pkg/common/host_paths.h"

namespace dravoctl::mdutil {

namespace fs = std::filesystem;

namespace {

// Reads errno while it builds the text, so call it before anything else that may change errno.
Error SystemError(const std::string& what, const fs::path& path) {
  return Error::Plain(what + " " + path.string() + ": " + std::strerror(errno));
}

// An exclusive flock held for the object's life. The file is never truncated and a link in
// its place is refused, so the lock cannot be turned against another file. A file root does
// not own is refused (checked on the open file, so it cannot be swapped after the check),
// and the wait is bounded, so nobody else can hold md group deletions off for good.
class FileLock {
 public:
  FileLock(const fs::path& path, std::chrono::milliseconds wait) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // O_CLOEXEC matters because a flock belongs to the open file: a child program that inherited
    // the descriptor would keep the lock after this object closed its own.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = SystemError("open", path);
      return;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      error_ = SystemError("stat", path);
    } else if (st.st_uid != 0) {
      error_ = Error::Plain("lock " + path.string() + ": owned by uid " +
                            std::to_string(st.st_uid) + ", not by root");
    } else {
      error_ = Wait(path, wait);
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const MaybeError& error() const { return error_; }

 private:
  MaybeError Wait(const fs::path& path, std::chrono::milliseconds wait) {
    // LOCK_NB lets the loop keep its own deadline. The lock is tried before the clock is checked,
    // so a wait of 0 still makes one attempt; 5 s gives about 100 attempts, 50 ms apart.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return SystemError("lock", path);
      if (std::chrono::steady_clock::now() >= deadline)
        return Error::Plain(fmt::format("lock {}: held by another process for {} s",
                                        path.string(),
                                        std::chrono::duration<double>(wait).count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  int fd_ = -1;
  MaybeError error_;
};

MaybeError WriteAll(int fd, const std::string& bytes, const fs::path& path) {
  for (size_t done = 0; done < bytes.size();) {
    // write may take fewer bytes than asked: if it takes 60 of 100, the next round writes 40 from
    // offset 60.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path);
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return SystemError("sync", path);
  return std::nullopt;
}

}  // namespace

Result<dvapi::MDConfig> LoadMDConfig() {
  const fs::path path = common::LinuxPath(kMdConfigFile);
  std::error_code ec;
  // Only a certain absence gives an empty configuration; when the check itself fails, the open
  // below decides.
  if (!fs::exists(path, ec) && !ec) return dvapi::MDConfig();
  std::ifstream in(path, std::ios::binary);
  if (!in) return SystemError("open", path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return SystemError("read", path);
  dvapi::MDConfig config;
  if (!config.ParseFromString(bytes.str()))
    return Error::Plain("decode " + path.string() + ": not a valid MD configuration");
  return config;
}

MaybeError SaveMDConfig(const dvapi::MDConfig& config) {
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return Error::Plain("encode the MD configuration failed");
  const fs::path path = common::LinuxPath(kMdConfigFile);
  std::error_code ec;
  // A folder that exists keeps the mode its administrator gave it.
  if (fs::create_directories(path.parent_path(), ec))
    fs::permissions(path.parent_path(), fs::perms(0755), ec);
  if (ec) return Error::Plain("mkdir " + path.parent_path().string() + ": " + ec.message());
  // In the same folder because rename cannot cross file systems. The name is fixed, so two savers
  // at once would share this file unless their callers hold the lock.
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", temp);
  MaybeError error = WriteAll(fd, bytes, temp);
  // Closed before the rename, since close can still report a failed write; an earlier error is
  // kept.
  if (::close(fd) != 0 && !error) error = SystemError("close", temp);
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = SystemError("rename", temp);
  if (error) ::unlink(temp.c_str());
  return error;
}

MaybeError DeleteMdDriveGroup(std::uint32_t id, std::chrono::milliseconds lock_wait) {
  const FileLock lock(common::LinuxPath(kMdLockFile), lock_wait);
  if (lock.error()) return lock.error();
  Result<dvapi::MDConfig> config = LoadMDConfig();
  if (!config.ok()) return dvoutput::GeneralError("Failed to load MD config");
  const auto group = config.value.dg_map().find(id);
  if (group == config.value.dg_map().end()) return dvoutput::NonExistError("DG{} not found", id);
  // The drives go first, because the loop reads the group's own pds and erasing the group would
  // destroy them. Group 4 with drive ids 1 and 2 drops pd_map entries 1 and 2, then dg_map entry
  // 4.
  for (const auto& [pd_id, nqn] : group->second.pds())
    config.value.mutable_pd_map()->erase(static_cast<std::uint32_t>(pd_id));
  config.value.mutable_dg_map()->erase(id);
  return SaveMDConfig(config.value);
}

}  // namespace dravoctl::mdutil
