// Key files of `edit config sed file`: lines "<NQN or WWID>, <KEY>", blanks ignored.
#pragma once

#include <cstddef>
#include <string>

#include "client/pkg/common/error.h"
#include "dravoapi_public.pb.h"

namespace dravoctl::subcmd {

// A key file for 128 drives takes a few KB; a larger one is no key file.
inline constexpr std::size_t kMaxSedKeyFileBytes = 65536;

// Fills the key map (range 0 of each GUID; a later line wins). Refusals name the file and
// the line only: the line holds a key. What is not a regular file, a file above
// kMaxSedKeyFileBytes and one holding no key are refused.
MaybeError ReadSedKey(const std::string& file_name, dvapi::SedConfig& config);

}  // namespace dravoctl::subcmd
