// The log file sink: appends to one file and, when a line would take the file past its
// size limit, renames it to "<base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" and begins a new one,
// keeping the newest `max_backups` renamed files. Several processes may append to the same
// file; each line is one write. A failure to open or write is reported on standard error
// and the line is dropped: logging never stops the command.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace dravoctl::dvlog {

class RotatingLogFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingLogFile(std::filesystem::path path, std::uint64_t max_size, size_t max_backups);
  ~RotatingLogFile() override;

  // The name a file rotated at `time` gets.
  static std::filesystem::path BackupName(const std::filesystem::path& path,
                                          std::chrono::system_clock::time_point time);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool Open();
  bool Rotate();
  void RemoveOldBackups();
  void ReportError(const std::string& cause);

  const std::filesystem::path path_;
  const std::uint64_t max_size_;
  const size_t max_backups_;
  std::FILE* file_ = nullptr;  // guarded by the sink's mutex
  std::uint64_t size_ = 0;     // guarded by the sink's mutex
};

}  // namespace dravoctl::dvlog
