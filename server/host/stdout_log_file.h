// StdoutLogFile: the server's stdout log (dravo_server.stdout.log). Made once,
// before main runs, it appends a start header to the file and makes the file
// the process's standard-output handle; the logger's console sink writes its
// lines through it. The C runtime's stdout is left alone, so what the verbs
// print still reaches the caller. The file holds what the protected server log
// holds, so it is made for Administrators and SYSTEM only, and it is bounded
// as the server log is (log_file_bounds.h).
#pragma once

#include <cstddef>
#include <string>

#include "platform/annotated_mutex.h"
#include "platform/win32_types.h"
#include "server/host/log_file_bounds.h"

class StdoutLogFile {
 public:
  // `path` is the Windows path of the file. When it cannot be opened, no
  // header is written and the standard-output handle becomes invalid.
  explicit StdoutLogFile(std::string path, std::size_t max_bytes = kLogFileBytes,
                         std::size_t max_files = kLogFiles);
  ~StdoutLogFile();
  StdoutLogFile(const StdoutLogFile&) = delete;
  StdoutLogFile& operator=(const StdoutLogFile&) = delete;

  // Appends `size` bytes, first moving the file aside when they would take a
  // file that holds anything past `max_bytes`. Thread-safe; dropped while no
  // file is open.
  void Write(const char* data, std::size_t size) DRAVO_EXCLUDES(mutex_);

 private:
  void Open() DRAVO_REQUIRES(mutex_);
  void AppendHeader() DRAVO_REQUIRES(mutex_);
  void Rotate() DRAVO_REQUIRES(mutex_);
  std::string RotatedPath(std::size_t index) const;

  const std::string path_;
  const std::size_t max_bytes_;
  const std::size_t max_files_;
  AnnotatedMutex mutex_;
  plat::HANDLE handle_ DRAVO_GUARDED_BY(mutex_) = plat::INVALID_HANDLE_VALUE;
  std::size_t size_ DRAVO_GUARDED_BY(mutex_) = 0;
};

// The stdout log of this process while one exists, else null.
StdoutLogFile* current_stdout_log();
