/*
 * Writes formatted log lines to a size-limited file and keeps a bounded set of older ones. The
 * file is opened by the first line, not by the constructor; a line that would not fit makes Rotate
 * close, rename, prune and reopen before it is written. A null file_ means that nothing is open,
 * so after a failed open or rename the next line tries again. base_sink holds its mutex around the
 * two sink overrides, and the private steps rely on that lock.
 */
#include "client/internal/dvlog/rotating_log_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "client/internal/dvlog/line_format.h"

namespace dravoctl::dvlog {

namespace fs = std::filesystem;

RotatingLogFile::RotatingLogFile(fs::path path, std::uint64_t max_size, size_t max_backups)
    : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups) {}

RotatingLogFile::~RotatingLogFile() {
  if (file_) std::fclose(file_);
}

fs::path RotatingLogFile::BackupName(const fs::path& path,
                                     std::chrono::system_clock::time_point time) {
  return path.parent_path() / fmt::format("{}-{}{}", path.stem().string(),
                                          TimeWithMillis(time, "%Y-%m-%dT%H-%M-%S", true),
                                          path.extension().string());
}

// Goes straight to standard error: the sink's mutex is held here, so logging through this sink
// would deadlock.
void RotatingLogFile::ReportError(const std::string& cause) {
  std::fprintf(stderr, "%s write error: %s\n", path_.string().c_str(), cause.c_str());
}

bool RotatingLogFile::Open() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  // The log holds the operator's command lines: for its account alone, also a
  // file an earlier version left readable to all, and never a link's target.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  file_ = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (!file_) {
    ReportError(fmt::format("can't open new logfile: {}", std::strerror(errno)));
    return false;
  }
  // The size found on disk is the starting point, so lines from earlier runs count toward the
  // limit.
  const std::uintmax_t size = fs::file_size(path_, ec);
  size_ = ec ? 0 : size;
  return true;
}

bool RotatingLogFile::Rotate() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  fs::rename(path_, BackupName(path_, std::chrono::system_clock::now()), ec);
  // A missing file is no error: another process may have renamed it first, and Open then creates a
  // new one.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    ReportError("can't rename log file: " + ec.message());
    return false;
  }
  RemoveOldBackups();
  return Open();
}

void RotatingLogFile::RemoveOldBackups() {
  const std::string prefix = path_.stem().string() + "-";
  const std::string extension = path_.extension().string();
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(path_.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // The live file, such as dravoctl.log, lacks the "-" after its stem and so is never listed for
    // removal.
    if (name.starts_with(prefix) && name.ends_with(extension) &&
        name.size() > prefix.size() + extension.size())
      backups.push_back(e.path());
  }
  if (backups.size() <= max_backups_) return;
  std::sort(backups.begin(), backups.end());  // the time stamps sort oldest first
  // With 8 backups and a limit of 7 only index 0 goes, since 0 + 7 is below 8 and 1 + 7 is not.
  for (size_t i = 0; i + max_backups_ < backups.size(); ++i) fs::remove(backups[i], ec);
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = FileLine(
      msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
      std::string_view(msg.payload.data(), msg.payload.size()));
  if (!file_ && !Open()) return;
  // A line that exactly reaches the limit still fits: with a limit of 100 and a size of 90, 10
  // bytes stay and 11 rotate.
  if (size_ + line.size() > max_size_ && !Rotate()) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    ReportError(std::strerror(errno));
    return;
  }
  size_ += line.size();
}

void RotatingLogFile::flush_() {
  if (file_) std::fflush(file_);
}

}  // namespace dravoctl::dvlog
