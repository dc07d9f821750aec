// Replaces a file's content so that a reader finds either the old bytes or
// the new ones, never a short file: the bytes go to "<path>.tmp" in the same
// folder (one write, flushed), which then replaces the file in one step.
// Whatever a crash or another account left under the temporary name is
// removed first (a link itself, not what it points to), and the temporary
// file is created anew, never opened through a link.
#pragma once

#include <string>

#include <spdlog/common.h>

// 0, or the negated Win32 error of the failing step (logged at
// `failure_level`); on a failure the file keeps its earlier bytes.
int replace_file_atomically(const std::string& path, const std::string& bytes,
                            spdlog::level::level_enum failure_level = spdlog::level::err);
