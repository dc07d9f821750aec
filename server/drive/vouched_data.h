// VouchedData: a record that vouches for data (a member rebuilt, or rebuilt
// up to a position; a group's initialisation or resynchronisation ended or
// moved on; a consistency check's position moved on, below which its repairs
// were written) is saved only once that data is on the medium. A save first
// flushes the drives whose data the new record vouches for beyond the record
// saved last: a volatile write cache would otherwise lose the data at a power
// cut while dravo.conf, written before any copy, already vouches for it.
//
//   const std::set<std::string> guids = drives_vouched_anew(last_saved, config);
//   if (flush_vouched_drives(drives, guids) < 0) return false;  // else save_config
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "dravoapi_private.pb.h"
#include "server/drive/physical_drive_map.h"

// The GUIDs of the drives whose data `next` vouches for beyond `saved`:
// a member of the same group still rebuilding in `saved` that `next` calls
// rebuilt or rebuilt further; every member of a group whose initialisation or
// resynchronisation ended or moved on, or whose check's position moved on or
// whose check ended.
std::set<std::string> drives_vouched_anew(const dvapi::DravoConfig& saved, const dvapi::DravoConfig& next);

// Flushes each present drive of `guids` found in `drives`, side by side: 0,
// else the last failing flush's result (logged): the record must not be saved
// then. A drive that fails its flush is taken offline by its internal I/O
// check, so the save retried after it no longer vouches for its data.
std::int32_t flush_vouched_drives(const PhysicalDriveMap& drives, const std::set<std::string>& guids);
