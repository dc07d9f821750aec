// PdLedInfo: what the LED manager needs to know of one drive, taken from the
// drive at the moment of the call and handed over by value.
#pragma once

#include <cstdint>
#include <string>

struct PdLedInfo {
  std::uint64_t slot_location = ~0ull;     // packed PCI location of the drive's slot port, -1 none
  std::uint64_t device_location = ~0ull;     // packed PCI location of the controller, -1 none
  std::string dev_path;
  std::int32_t state = 0;                    // PhysicalDriveState
  bool hotspare = false;                     // PDF_HOTSPARE set
  bool locating = false;                     // PDF_LOCATING set
};
