// The Linux file-system table, /etc/fstab, as far as the mount-dependency update reads it.
#pragma once

#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd::update {

struct FstabEntry {
  std::string device;
  std::string mount_point;
};

// Blank lines and "#" comments are skipped; every other line needs device, mount point, type
// and options, and the optional dump frequency and pass number must be decimal. A refusal
// reads "Syntax error at line <n>: <why>"; open and read errors name the file.
Result<std::vector<FstabEntry>> ReadFstab(const std::string& linux_path);

}  // namespace dravoctl::subcmd::update
