// What the start makes of dravo.conf beside the whole configuration copies on
// the drives (ConfigCopySource). The file has no checksum of its own; the
// copies of its UUID tell whether it still holds what was last saved.
#pragma once

#include <string>

#include "dravoapi_private.pb.h"
#include "server/store/config_copy_source.h"

enum class FileVerdict {
  kKept,      // the file stands
  kReplaced,  // `config` now holds a drive's copy; the caller saves it
  kRefused,   // contradicts itself and no copy stands in (logged)
};

// `config` was parsed from `content`, the file at `path`, and has the current
// layout or an earlier one. It is replaced by the newest whole copy of its
// UUID when the file contradicts itself, is older than that copy or differs
// from a copy of its own epoch; by the newest copy on the group members it
// names when they all carry one other UUID and none its own (a damaged
// UUID); and, stating an earlier layout, by the newest current-layout copy
// of its UUID (a damaged layout number). The error line names both and the
// file is kept as "<path>.bad" (numbered beside earlier ones, damaged_file.h);
// the start goes on when it cannot be kept. A record that contradicts itself
// with no copy to stand in must not start, nor reach a drive.
FileVerdict weigh_config_against_copies(const std::string& path, const std::string& content,
                                        dvapi::DravoConfig& config, ConfigCopySource& copies);

// A missing or empty file while drives carry whole copies is no first start:
// logged for the operator, who restores one with the client.
void report_copies_without_config(ConfigCopySource& copies);
