/*
 * Keeps the override files under the systemd unit folder in step with a list of mount points. Unit
 * names and mount points are turned into each other by swapping "/" and "-", and a file is
 * recognised as ours only by its exact text. Removal and writing are separate passes, and neither
 * reloads systemd; that is left to the caller.
 */
#include "client/internal/subcmd/update/mount_dropins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "client/pkg/common/host_paths.h"

namespace dravoctl::subcmd::update {

namespace {

namespace fs = std::filesystem;

constexpr char kUnitFolder[] = "/etc/systemd/system/";
constexpr char kFolderSuffix[] = ".mount.d";
constexpr char kFileName[] = "override.conf";
constexpr int kMaxReplacements = 128;

// Works from the left and stops once `most` characters are changed: with 130 matches and a limit
// of 128, the last two stay as they are.
std::string ReplaceFirst(std::string text, char from, char to, int most) {
  for (char& c : text) {
    if (most == 0) break;
    if (c == from) {
      c = to;
      --most;
    }
  }
  return text;
}

// A read failure (also of a folder standing at the file's place) counts as empty content.
std::string ReadWhole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string content;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, size_t(n));
  ::close(fd);
  // Content read before a failure is dropped. Empty text never equals kDropInText, so an
  // unreadable file is left alone by RemoveStaleDropIns.
  return n < 0 ? "" : content;
}

// The unit names of "<unit>.mount.d/override.conf" under the unit folder, in name order as a
// file-name pattern lists them (no hidden names).
std::vector<std::string> ListDropInUnits() {
  // The names are collected in full before the caller deletes anything, so no folder vanishes
  // under the iteration. A unit folder that cannot be opened gives an empty list.
  std::vector<std::string> units;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(common::LinuxPath(kUnitFolder), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with('.') || !name.ends_with(kFolderSuffix)) continue;
    std::error_code file_ec;
    if (!fs::exists(e.path() / kFileName, file_ec)) continue;
    // The suffix has 8 characters without its closing zero: "data-db.mount.d" has 15, so the first
    // 7, "data-db", are kept.
    const std::string unit = name.substr(0, name.size() - (sizeof kFolderSuffix - 1));
    if (!unit.empty()) units.push_back(unit);
  }
  std::sort(units.begin(), units.end());
  return units;
}

std::string DropInFolder(const std::string& mount_point) {
  return kUnitFolder + UnitName(mount_point) + kFolderSuffix;
}

MaybeError WriteDropIn(const std::string& mount_point) {
  const std::string folder = DropInFolder(mount_point);
  ::mkdir(common::LinuxPath(folder).c_str(), 0755);  // there already, or the open tells why
  const std::string file = folder + "/" + kFileName;
  const int fd = ::open(common::LinuxPath(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Plain("open " + file + ": " + std::strerror(errno));
  const size_t length = sizeof kDropInText - 1;
  const ssize_t written = ::write(fd, kDropInText, length);
  // Saved at once, since the close below may change errno before the message is made.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  // A partial write counts as a failure too, because a cut-off text would no longer be recognised
  // as ours.
  if (written != ssize_t(length))
    return Error::Plain("write " + file + ": " +
                        (written < 0 ? std::strerror(write_errno) : "short write"));
  if (!closed) return Error::Plain("close " + file + ": " + std::strerror(errno));
  return std::nullopt;
}

}  // namespace

std::string UnitName(const std::string& mount_point) {
  // The leading "/" is dropped before the swap, and an empty mount point gives an empty name, as
  // substr(1) would throw on it.
  return ReplaceFirst(mount_point.empty() ? "" : mount_point.substr(1), '/', '-', kMaxReplacements);
}

std::string MountPointOfUnit(const std::string& unit) {
  return "/" + ReplaceFirst(unit, '-', '/', kMaxReplacements);
}

std::vector<std::string> RemoveStaleDropIns(const std::vector<std::string>& depended) {
  std::vector<std::string> removed;
  for (const std::string& unit : ListDropInUnits()) {
    const fs::path folder = common::LinuxPath(kUnitFolder + unit + kFolderSuffix);
    // The text must match byte for byte; a single added line makes the file someone else's, and it
    // stays.
    if (ReadWhole(folder / kFileName) != kDropInText) continue;
    const std::string mount_point = MountPointOfUnit(unit);
    if (std::find(depended.begin(), depended.end(), mount_point) != depended.end()) continue;
    removed.push_back(mount_point);
    std::error_code ec;
    fs::remove(folder / kFileName, ec);
    fs::remove(folder, ec);  // only when now empty
  }
  return removed;
}

std::map<std::string, Error> WriteDropIns(const std::vector<std::string>& depended) {
  std::map<std::string, Error> failed;
  // A failure does not stop the loop. If a mount point is listed twice, the map keeps its first
  // error.
  for (const std::string& mount_point : depended)
    if (MaybeError e = WriteDropIn(mount_point)) failed.emplace(mount_point, std::move(*e));
  return failed;
}

}  // namespace dravoctl::subcmd::update
