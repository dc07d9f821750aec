// ConfigCopyWriter: where save_config puts the copies of the configuration
// beyond dravo.conf. The store knows no drive; the service hands in a writer
// over its drives (DriveConfigCopies, server/drive/drive_config_copies.h):
//
//   DriveConfigCopies copies(drives);
//   int rc = save_config(config, &copies);
#pragma once

#include <cstdint>
#include <string>

#include "dravoapi_private.pb.h"

class ConfigCopyWriter {
 public:
  // Writes `record`, the stored form of `config`, as every copy: 0, else the
  // last failing copy's result.
  virtual std::int32_t WriteCopies(const dvapi::DravoConfig& config, const std::string& record) = 0;

 protected:
  ~ConfigCopyWriter() = default;
};
