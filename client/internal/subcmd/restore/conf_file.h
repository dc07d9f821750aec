// How the restore puts dravo.conf in place: never by truncating the file the server reads.
//
//   MaybeError err = ReplaceConfFile(R"(C:\Program Files\Ostrevo\conf\dravo.conf)", bytes);
//
// The bytes go to "<path>.tmp" beside the file and are flushed; an existing file is copied
// to "<path>.bak", an earlier "<path>.bak" first to the first free "<path>.bak.<n>"; then the temporary file replaces the file in one step. A failure at any
// step, or an interruption, leaves the old file as it was. Both files are created for
// Administrators and SYSTEM only, as the server protects its configuration.
#pragma once

#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd::restore {

// The failing step's system error; the folder must exist.
MaybeError ReplaceConfFile(const std::string& path, const std::string& bytes);

}  // namespace dravoctl::subcmd::restore
