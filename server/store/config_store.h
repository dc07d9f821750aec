// The configuration store: the one shared DravoConfig record of the process,
// loaded from dravo.conf at first use (upgraded when an older server wrote
// it) and saved to that file. The store knows no drive: the service writes the
// stored form save_config hands back as the copies on the drives
// (DriveConfigCopies, server/drive/drive_config_copies.h). The server run
// (server/host) loads it and hands it to the service; the rooms below core are
// handed what they need of it.
//
//   std::shared_ptr<dvapi::DravoConfig> config = get_config(&copies);
//   if (!config) return -EIO;                       // the server does not start
//   ... change *config under the service lock ...
//   std::string record;
//   if (save_config(*config, &record) == 0) DriveConfigCopies(drives).WriteCopies(*config, record);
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

// The current layout version of the record.
inline constexpr std::uint32_t kConfigLayoutVersion = 4;

// The shared record, loaded on first use; empty when it cannot be loaded.
// The first use at start hands in the drives' `copies`: a damaged or older
// file then gives way to the newest whole copy (config_start_check.h).
std::shared_ptr<dvapi::DravoConfig> get_config(ConfigCopySource* copies = nullptr);

// Raises config_epoch and writes the record's stored form (every sed_key left
// out) over the file: 0 when dravo.conf now holds it; -5 when the record does
// not serialize; else the negated Win32 error of the write. `stored`, when
// given, receives the stored form written, for the copies on the drives. The
// lines of a failure are logged at `failure_level`: the service's retries of
// a failing save log them at debug level, so a failing streak logs them once.
std::int32_t save_config(dvapi::DravoConfig& config, std::string* stored = nullptr,
                         spdlog::level::level_enum failure_level = spdlog::level::err);
