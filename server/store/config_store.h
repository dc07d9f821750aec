// The configuration store: the one shared DravoConfig record of the process,
// loaded from dravo.conf at first use (upgraded when an older server wrote
// it), and saved to that file and, through the copy writer the service hands
// in, to the metadata area of every eligible member drive.
//
//   std::shared_ptr<dvapi::DravoConfig> config = get_config();
//   if (!config) return -EIO;                       // the server does not start
//   ... change *config under the service lock ...
//   int rc = save_config(*config, &copies);         // file, then every copy
//
// get_config runs under the process-wide singleton lock (it must exist); the
// shared instance is released by a step on the shutdown cleaner. The record
// has no lock of its own: its users change it under the service lock, and
// save_config calls never overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/common.h>

#include "dravoapi_private.pb.h"
#include "server/store/config_copy_source.h"
#include "server/store/config_copy_writer.h"

// The current layout version of the record.
inline constexpr std::uint32_t kConfigLayoutVersion = 4;

// The shared record, loaded on first use; empty when it cannot be loaded.
// The first use at start hands in the drives' `copies`: a damaged or older
// file then gives way to the newest whole copy (config_start_check.h).
std::shared_ptr<dvapi::DravoConfig> get_config(ConfigCopySource* copies = nullptr);

// Raises config_epoch, writes the record (every sed_key left out) over the
// file and, with `copies`, every copy through it. 0; -5 when the record does
// not serialize; the negated Win32 error when the file cannot be written (then
// no copy is written); else the copies' result. `file_written`, when given,
// tells whether dravo.conf now holds the record: a failed copy leaves it
// true, and the next save writes that copy again. The lines of a failure to
// write the file are logged at `failure_level`: the service's retries of a
// failing save log them at debug level, so a failing streak logs them once.
std::int32_t save_config(dvapi::DravoConfig& config, ConfigCopyWriter* copies,
                         bool* file_written = nullptr,
                         spdlog::level::level_enum failure_level = spdlog::level::err);
