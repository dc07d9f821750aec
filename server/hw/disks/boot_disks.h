// The identities (NQN and WWID texts) of the disk that holds the Windows
// directory's volume.
#pragma once

#include <set>
#include <string>

// Found on first use and kept while not empty; a set left empty is looked
// for again on the next call. Not locked: its callers hold the service mutex.
class BootDiskIds {
 public:
  // A copy of the identities, looked for first when there are none yet.
  std::set<std::string> get();

 private:
  void find();

  std::set<std::string> ids_;  // guarded by the callers' service mutex
};

// The process-wide boot disk identities.
std::set<std::string> get_boot_disk_ids();
