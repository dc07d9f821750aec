// How one of the copies found is chosen: the newest by itself (--auto), or by the operator's
// answers on standard input.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/subcmd/restore/config_scan.h"

namespace dravoctl::subcmd::restore {

// The copy --auto restores: the highest config_epoch, then the greatest Timestamp, then the
// first in scan order. None when the copies carry more than one UUID: disks moved in from
// another system must not win by their epoch or clock, so the operator chooses.
std::optional<std::size_t> AutoChoice(const std::vector<DravoConfigInfo>& copies);
// The record restoring copy `chosen` writes: the copy's own, but with an epoch above every
// copy's when another copy of its UUID is newer. The server's start replaces a dravo.conf
// older than a copy of its UUID by that copy, as it must for a stale file; the operator's
// choice must not be taken for one.
dvapi::DravoConfig RecordToRestore(const std::vector<DravoConfigInfo>& copies, std::size_t chosen);
struct Selection {
  int value = 0;
  bool parsed = false;
};
// An integer literal of a base prefix (0x, 0o, 0b; a leading 0 alone is decimal) with single
// underscores between digits, fitting 10 signed bits. A refusal still has a value to show: -512 or 511 out of range, else 0.
Selection ParseSelection(const std::string& word);
// The first blank-separated word of the next line; empty for an empty line or the end.
std::string ReadAnswerWord(std::FILE* in);
// An empty text for 0, else the local time text.
std::string TimeToString(std::int64_t unix_seconds);

}  // namespace dravoctl::subcmd::restore
