// ConfigCopySource: the whole configuration copies on the drives, which
// get_config weighs against dravo.conf at start. The store knows no drive;
// the server's start hands in a source that reads them
// (ControllerConfigCopies, server/drive/controller_config_copies.h):
//
//   ControllerConfigCopies copies(driver);
//   std::shared_ptr<dvapi::DravoConfig> config = get_config(&copies);
#pragma once

#include <string>
#include <vector>

#include "dravoapi_private.pb.h"

struct ConfigCopy {
  std::string drive;  // the drive's identity (an NQN), for the log
  dvapi::DravoConfig record;
};

class ConfigCopySource {
 public:
  // Every whole copy (both checksums hold, the record parses), one per drive
  // at most: the newer of a drive's copies.
  virtual std::vector<ConfigCopy> WholeCopies() = 0;

 protected:
  ~ConfigCopySource() = default;
};
