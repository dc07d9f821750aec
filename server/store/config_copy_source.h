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
  // at most: the newer of a drive's copies. A drive given a restricted size
  // keeps its copy behind that size, which only a record's drive entry
  // tells: `known` (the file's record, when it parses) and the copies found
  // elsewhere say where to look.
  virtual std::vector<ConfigCopy> WholeCopies(const dvapi::DravoConfig* known = nullptr) = 0;

 protected:
  ~ConfigCopySource() = default;
};
