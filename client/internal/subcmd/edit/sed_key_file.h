// Key files of `edit config sed file`: lines "<NQN or WWID>, <KEY>", blanks ignored.
#pragma once

#include <string>

#include "client/pkg/common/error.h"
#include "dravoapi_public.pb.h"

namespace dravoctl::subcmd {

// Fills the key map (range 0 of each GUID; a later line wins). Refusals name the file and
// the line only: the line holds a key.
MaybeError ReadSedKey(const std::string& file_name, dvapi::SedConfig& config);

}  // namespace dravoctl::subcmd
