// The local configuration of the md boot-drive group: /etc/dravo/dravo_md.conf, one
// MDConfig in the protobuf wire format, guarded by the lock file /etc/dravo/dravo_md.lock
// while it is changed. Both lie under the root prefix.
//
//   Result<dvapi::MDConfig> config = LoadMDConfig();  // a missing file: empty
//   MaybeError err = DeleteMdDriveGroup(4);            // 5 "DG4 not found" when absent
#pragma once

#include <chrono>
#include <cstdint>

#include "client/pkg/common/error.h"
#include "dravoapi_private.pb.h"

namespace dravoctl::mdutil {

inline constexpr char kMdConfigFile[] = "/etc/dravo/dravo_md.conf";
// Beside the configuration, where only an administrator writes: a file any account could
// plant first in the shared /var/lock would hold every deletion off until removed.
inline constexpr char kMdLockFile[] = "/etc/dravo/dravo_md.lock";
// How long a change waits by default for the lock another process holds.
inline constexpr std::chrono::seconds kMdLockWait{5};

Result<dvapi::MDConfig> LoadMDConfig();
// Written to a temporary file beside the old one, flushed to the disk and renamed over it,
// so a failed write leaves the old file whole.
MaybeError SaveMDConfig(const dvapi::MDConfig& config);
// Removes the group and its drives under the lock: status 9 "Failed to load MD config",
// status 5 "DG%d not found", or a plain error of the lock (a lock file root does not own,
// a lock held past `lock_wait`) or of the save.
MaybeError DeleteMdDriveGroup(std::uint32_t id, std::chrono::milliseconds lock_wait = kMdLockWait);

}  // namespace dravoctl::mdutil
