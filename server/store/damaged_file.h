// Keeps a damaged configuration file as evidence beside it, never over the
// evidence of an earlier incident: the first free name of "<path>.bad",
// "<path>.bad.1", "<path>.bad.2", ...
#pragma once

#include <optional>
#include <string>

// The name `content` (the damaged file at `path`) is now kept under; none,
// logged, when it cannot be kept (a full disk, every name taken). A start
// that replaces the file goes on either way: the evidence must not keep
// whole copies from standing in.
std::optional<std::string> keep_damaged_file(const std::string& path, const std::string& content);
