// A disk's identity through the standard storage requests: WWID text,
// product id and length, on an open disk or by path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32_types.h"

// Product id of an open disk, as it stands (trailing blanks kept). 0, -2 (no
// product id) or -22 (request failed or answer not valid).
int scsi_get_dev_model(plat::HANDLE disk, std::string& model);
// WWID text of an open disk (disk_wwid.h). 0, -2 (no usable designator) or
// -22; the text is left as it was when no designator is taken.
int scsi_get_dev_wwid(plat::HANDLE disk, std::string& wwid);
// Length of an open disk in bytes. 0 or -5.
int scsi_get_dev_size(plat::HANDLE disk, std::uint64_t& bytes);

// Opens the path and reads all three. A missing WWID or model leaves that
// text empty and does not fail the call; the media flag is always false. 0,
// the negated Win32 error of the open, or -5 when the length cannot be read.
int get_disk_identity(const std::string& path, std::string& wwid, std::string& model,
                      std::uint64_t& bytes, bool& media);
// The length of the disk at the path. 0, -13 (cannot be opened) or -5.
int get_disk_size_by_path(const std::string& path, std::uint64_t& bytes);
