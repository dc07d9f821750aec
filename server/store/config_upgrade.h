// Brings a configuration record written by an older server up to date, in
// memory, right after it was parsed; the caller stamps and saves it.
//
//   if (config.config_ver() < 4 && !upgrade_config(config)) ... refuse the record ...
//
// Both run under the singleton lock inside get_config, before anything else
// has the record.
#pragma once

#include <cstdint>

#include "dravoapi_private.pb.h"

// The last packed version whose drive groups upgrade_running_version adjusts (1.2.2, any build).
inline constexpr std::uint64_t kLastAdjustedRunningVersion = 0x1020002FFFF;

// Moves a record of layout 0 to 3 to layout 4 (config_ver itself is the
// caller's). True for every record the steps can handle.
bool upgrade_config(dvapi::DravoConfig& config);

// Adjusts the drive groups of a record last stamped by 1.2.2 or older:
// interrupted initialisations and resyncs start over, and healthy groups
// whose members are all present are marked dirty.
bool upgrade_running_version(dvapi::DravoConfig& config);
