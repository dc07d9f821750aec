// An output file that takes the place of its path only once it is whole, so a failed command
// leaves the file it would have replaced.
//
//   Result<std::unique_ptr<ReplacingFile>> file = ReplacingFile::Open("/tmp/events.txt");
//   ... write to file.value->fd() ...
//   MaybeError err = file.value->Commit();  // or Discard() when the command failed
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::common {

class ReplacingFile {
 public:
  // A regular file, or none, is written as a new private file beside the path (created
  // exclusively, mode 0600); a device or pipe is written in place, a FIFO only while a
  // process reads it, and a FIFO, socket or block device only when it is this account's.
  // A final symbolic link is refused, and so is a path naming one of `own_files` (the
  // program's own log or data, which the page would replace). Errors read "open <path>: <cause>".
  static Result<std::unique_ptr<ReplacingFile>> Open(const std::string& path,
                                                     const std::vector<std::string>& own_files);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile();  // a file never committed is removed

  int fd() const { return fd_; }
  // Syncs the new file and renames it over the path ("write <path>: <cause>").
  MaybeError Commit();
  // Removes the new file; the path keeps what it had.
  void Discard();

 private:
  ReplacingFile(std::string path, std::string temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

  std::string path_;
  std::string temporary_;  // empty when written in place
  int fd_;
};

}  // namespace dravoctl::common
