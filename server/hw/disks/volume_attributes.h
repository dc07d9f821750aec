// How Windows treats a disk: its read-only and offline attributes, changed
// with the disk's volumes locked and dismounted, and whether a disk carries
// a volume.
//
// Attribute changes do not outlive a restart (persist flag 0). A change that
// Windows refuses is logged with the path and the Win32 error and does not
// change the result: the callers learn of it from the log only.
#pragma once

#include <string>
#include <vector>

#include "platform/win32_types.h"
#include "server/hw/sys/scoped_handle.h"

// Sets (or clears) the DISK_ATTRIBUTE_* bits of `mask`; true on success.
bool set_disk_attributes(plat::HANDLE disk, plat::DWORDLONG mask, bool set);

// FSCTL_LOCK_VOLUME up to five times, then FSCTL_DISMOUNT_VOLUME whatever the outcome.
void lock_volume(plat::HANDLE volume);

// Every volume with an extent on the disk, opened for reading; empty when
// the disk number cannot be read.
std::vector<ScopedHandle> lock_disk_volumes(plat::HANDLE disk);

// 0, or -11 when the disk cannot be opened.
int set_disk_readonly(const std::string& disk_path, bool read_only);
// Offline: read-only first, then offline, the volumes locked around each
// change. Online: clears both, volumes untouched. 0, or -11.
int set_disk_offline(const std::string& disk_path, bool offline);

// True when a volume of the system lies on the disk, and also when the disk
// itself cannot be opened or numbered: a disk that cannot be shown free is
// treated as in use.
bool disk_has_volume(const std::string& disk_path);
