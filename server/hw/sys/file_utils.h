// Whole-file reads and writes through the platform's file calls. Results are
// 0 or the negated Win32 error (-2 missing file, -3 missing folder, -5 denied).
#pragma once

#include <cstdint>
#include <string>

#include <spdlog/common.h>

// The most a whole-file read takes: far above any configuration, LED or text
// file the server reads, far below what would strain the memory.
inline constexpr std::uint64_t kMaxWholeFileBytes = 16 * 1024 * 1024;

// Reads the whole file; with trim, drops trailing blanks, tabs, CR and LF.
// Anything but a regular file (-222) and a file above `max_bytes` (-223) is
// refused with an error logged. On a failure text is left as it was.
int read_whole_file(const std::string& path, std::string& text, bool trim,
                    std::uint64_t max_bytes = kMaxWholeFileBytes);

// Replaces the file's content and flushes it; keeps the file's attributes. A
// file it creates is for Administrators and SYSTEM only (protected_files.h).
// A short write (-112) or a failed flush fails it too: the bytes are not known
// to be on the disk. A failure is logged at `failure_level`: a caller that
// retries a failing write may log the repeats lower.
int write_whole_file(const std::string& path, const std::string& text,
                     spdlog::level::level_enum failure_level = spdlog::level::err);

// Creates the file, which must not exist, not even as a symbolic link
// (-80), for Administrators and SYSTEM only; then as
// write_whole_file.
int write_new_file(const std::string& path, const std::string& text,
                   spdlog::level::level_enum failure_level = spdlog::level::err);

// Creates the file anew and writes `length` zero bytes at `offset`, then flushes.
int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t length);
