// StdoutLogFile: the server's stdout log (dravo_server.stdout.log). Made once,
// before main runs, it appends a start header to the file and makes the file
// the process's standard-output handle; the logger's console sink, made later
// from that handle, writes there. The C runtime's stdout is left alone, so
// what the verbs print still reaches the caller.
#pragma once

#include <string>

#include "platform/win32_types.h"

class StdoutLogFile {
 public:
  // `path` is the Windows path of the file. When it cannot be opened, no
  // header is written and the standard-output handle becomes invalid.
  explicit StdoutLogFile(std::string path);
  ~StdoutLogFile();
  StdoutLogFile(const StdoutLogFile&) = delete;
  StdoutLogFile& operator=(const StdoutLogFile&) = delete;

 private:
  void AppendHeader();

  plat::HANDLE handle_ = plat::INVALID_HANDLE_VALUE;
  const std::string path_;
};
