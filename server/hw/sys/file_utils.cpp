/*
 * Reads a file into a string under a size limit, and writes files from a string or as a run of
 * zero bytes. A read opens, checks, loops and closes, and hands its text over only at the end. The
 * two text writers differ in how they open the file, then share one path that writes, flushes and
 * closes. Failures come back as negated Win32 codes.
 */
#include "server/hw/sys/file_utils.h"

#include <algorithm>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "server/hw/sys/protected_files.h"

namespace {

// Win32 keeps one last error per thread, so this gives the failed call's code only if no other
// call has changed it since.
int last_error_code() { return -static_cast<int>(plat::GetLastError()); }

// "ab \r\n" has its last kept character at 1 and is cut from 2. A text of blanks alone becomes
// empty.
void trim_trailing_blanks(std::string& text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
}

// A device, a pipe or a huge file named where a small file is read would hang
// the reader or fill the memory; it is refused before any read.
int check_small_regular_file(plat::HANDLE file, const std::string& path, std::uint64_t max_bytes) {
  // The type comes first because a size has no meaning for a pipe or a console.
  if (plat::GetFileType(file) != plat::FILE_TYPE_DISK) {
    spdlog::error("Refused to read {}: not a regular file", path);
    return -static_cast<int>(plat::ERROR_BAD_FILE_TYPE);
  }
  plat::LARGE_INTEGER size{};
  if (!plat::GetFileSizeEx(file, &size)) return last_error_code();
  // A file of exactly `max_bytes` is accepted.
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    spdlog::error("Refused to read {}: {} bytes, more than the {} allowed", path, size.QuadPart,
                  max_bytes);
    return -static_cast<int>(plat::ERROR_FILE_TOO_LARGE);
  }
  return 0;
}

// Appends to `text`, which must come in empty because its size counts against the limit. On a
// failure it may hold part of the file, and the caller has to discard it.
int read_open_file(plat::HANDLE file, const std::string& path, std::string& text,
                   std::uint64_t max_bytes) {
  if (const int rc = check_small_regular_file(file, path, max_bytes); rc < 0) return rc;
  char piece[4096];
  for (;;) {
    plat::DWORD got = 0;
    if (!plat::ReadFile(file, piece, sizeof piece, &got, nullptr)) {
      const int rc = last_error_code();
      spdlog::debug("Failed to read file {}: {}", path, -rc);
      return rc;
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return 0;
    // A file that grows while it is read is bounded all the same.
    if (text.size() + got > max_bytes) {
      spdlog::error("Refused to read {}: it grew past the {} bytes allowed", path, max_bytes);
      return -static_cast<int>(plat::ERROR_FILE_TOO_LARGE);
    }
    text.append(piece, got);
  }
}

// Creates or replaces the file for writing, for Administrators and SYSTEM
// when it is created; a failure is logged and its code left in `rc`.
plat::HANDLE open_for_writing(const std::string& path, plat::DWORD disposition,
                              plat::DWORD flags_and_attributes,
                              spdlog::level::level_enum failure_level, int& rc) {
  // The object owns the descriptor that attributes() points to, so it has to live until
  // CreateFileA has returned.
  const AdministratorsOnlySecurity security;
  // Share mode 0 keeps others from opening the file until the handle is closed, so no reader sees
  // it half written.
  const plat::HANDLE file = plat::CreateFileA(path.c_str(), plat::GENERIC_WRITE, 0,
                                              security.attributes(), disposition,
                                              flags_and_attributes, nullptr);
  rc = 0;
  if (file == plat::INVALID_HANDLE_VALUE) {
    rc = last_error_code();
    spdlog::log(failure_level, "Failed to open {}: {}", path, -rc);
  }
  return file;
}

// Writes every byte and flushes them to the disk: a short write (a full disk)
// or a failed flush leaves a file that must not be taken for the text.
int write_all_and_flush(plat::HANDLE file, const std::string& path, const std::string& text,
                        spdlog::level::level_enum failure_level) {
  plat::DWORD written = 0;
  // One call takes a 32-bit length. A longer text is cut by the cast and then fails the count
  // check below.
  if (!plat::WriteFile(file, text.data(), static_cast<plat::DWORD>(text.size()), &written,
                       nullptr)) {
    const int rc = last_error_code();
    spdlog::log(failure_level, "Failed to write file {}: {}", path, -rc);
    return rc;
  }
  // The call succeeded, so there is no last error to return; the disk-full code stands in for it.
  if (written != text.size()) {
    spdlog::log(failure_level, "Failed to write file {}: {} of {} bytes written", path, written,
                text.size());
    return -static_cast<int>(plat::ERROR_DISK_FULL);
  }
  if (!plat::FlushFileBuffers(file)) {
    const int rc = last_error_code();
    spdlog::log(failure_level, "Failed to flush file {}: {}", path, -rc);
    return rc;
  }
  return 0;
}

// Takes over the handle and closes it on success and failure alike; the caller must not use it
// again.
int write_and_close(plat::HANDLE file, const std::string& path, const std::string& text,
                    spdlog::level::level_enum failure_level) {
  const int rc = write_all_and_flush(file, path, text, failure_level);
  plat::CloseHandle(file);
  return rc;
}

}  // namespace

int read_whole_file(const std::string& path, std::string& text, bool trim,
                    std::uint64_t max_bytes) {
  // Other readers may share the file, but the open fails while someone holds it open for writing.
  const plat::HANDLE file =
      plat::CreateFileA(path.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ, nullptr,
                        plat::OPEN_EXISTING, plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) {
    const int rc = last_error_code();
    spdlog::debug("Failed to open file {}: {}", path, -rc);
    return rc;
  }
  // Collected in a local string, so a read that fails midway leaves the caller's text alone.
  std::string content;
  const int rc = read_open_file(file, path, content, max_bytes);
  plat::CloseHandle(file);
  if (rc < 0) return rc;
  text = std::move(content);
  if (trim) trim_trailing_blanks(text);
  return 0;
}

// CREATE_ALWAYS empties an existing file at the open, so a write that fails afterwards has already
// lost the old content.
int write_whole_file(const std::string& path, const std::string& text,
                     spdlog::level::level_enum failure_level) {
  // Windows denies CREATE_ALWAYS on a hidden or system file unless the same attributes are passed,
  // so the current ones are fetched first. A missing file gets the normal attribute.
  plat::DWORD attributes = plat::GetFileAttributesA(path.c_str());
  if (attributes == plat::INVALID_FILE_ATTRIBUTES) attributes = plat::FILE_ATTRIBUTE_NORMAL;
  int rc = 0;
  const plat::HANDLE file =
      open_for_writing(path, plat::CREATE_ALWAYS, attributes, failure_level, rc);
  if (file == plat::INVALID_HANDLE_VALUE) return rc;
  return write_and_close(file, path, text, failure_level);
}

int write_new_file(const std::string& path, const std::string& text,
                   spdlog::level::level_enum failure_level) {
  int rc = 0;
  // CREATE_NEW makes the existence check and the creation one step. The reparse flag makes a link
  // count as the existing file instead of being followed to its target.
  const plat::HANDLE file = open_for_writing(
      path, plat::CREATE_NEW, plat::FILE_ATTRIBUTE_NORMAL | plat::FILE_FLAG_OPEN_REPARSE_POINT,
      failure_level, rc);
  if (file == plat::INVALID_HANDLE_VALUE) return rc;
  return write_and_close(file, path, text, failure_level);
}

// Offset 4096 with length 10000 writes pieces of 4096, 4096 and 1808 bytes and leaves a file of
// 14096 bytes. With length 0 the file stays empty, because moving the pointer does not extend it.
int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  const plat::HANDLE file =
      plat::CreateFileA(path.c_str(), plat::GENERIC_WRITE, 0, nullptr, plat::CREATE_ALWAYS,
                        plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == plat::INVALID_HANDLE_VALUE) {
    std::printf("Failed to CreateFile\n");
    return last_error_code();
  }
  plat::LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<plat::LONGLONG>(offset);
  if (!plat::SetFilePointerEx(file, distance, nullptr, plat::FILE_BEGIN)) {
    const int rc = last_error_code();
    spdlog::error("Failed to seek file to {}", offset);
    plat::CloseHandle(file);
    return rc;
  }
  static const char zeros[4096] = {};
  while (length > 0) {
    // The minimum is taken in 64 bits before the cast, so a length beyond 32 bits is not cut.
    const auto piece = static_cast<plat::DWORD>(std::min<std::uint64_t>(length, sizeof zeros));
    plat::DWORD written = 0;
    if (!plat::WriteFile(file, zeros, piece, &written, nullptr)) {
      const int rc = last_error_code();
      spdlog::error("Failed to write file {}: {}", path, -rc);
      plat::CloseHandle(file);
      return rc;
    }
    length -= piece;
  }
  plat::FlushFileBuffers(file);
  plat::CloseHandle(file);
  return 0;
}
