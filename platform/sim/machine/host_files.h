// Windows file attributes of the machine's files: hidden, system and
// read-only are kept in an extended attribute of the host file
// ("user.dravo.attributes"); directories and plain files answer from the host.
#pragma once

#include <filesystem>

#include "platform/win32_types.h"

namespace sim {

// The attributes of a host path; INVALID_FILE_ATTRIBUTES with `error` set when
// there is nothing there.
plat::DWORD file_attributes(const std::filesystem::path& host, plat::DWORD* error);
// Keeps the hidden, system and read-only bits of `attributes` on the file.
void set_file_attributes(const std::filesystem::path& host, plat::DWORD attributes);

}  // namespace sim
