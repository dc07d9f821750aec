// Whether a parsed current-layout record agrees with itself. dravo.conf has no
// checksum: a flipped bit that still parses shows only as a record that
// contradicts itself, and such a record must not reach the drives' copies.
#pragma once

#include <string>

#include "dravoapi_private.pb.h"

// Empty when every drive's group id names a configured group, every group's
// members are configured drives and the ids are in range; else the first
// contradiction found, for the log.
std::string config_record_disagreement(const dvapi::DravoConfig& config);
