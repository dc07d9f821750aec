// A physical drive's view for the LED manager, built by the drive from its own
// fields. A plain record: server/led depends on no drive object.
#pragma once

#include <cstdint>
#include <string>

struct PdLedInfo {
  // Packed location of the PCI Express port (slot) above the drive; -1 when unknown.
  std::int64_t slot_port = -1;
  // Packed location of the drive's own PCI function (the NVMe controller).
  std::uint64_t device_location = 0;
  std::string device_path;
  std::int32_t state = 0;  // PhysicalDriveState
  bool hotspare = false;   // PDF_HOTSPARE
  bool locating = false;   // PDF_LOCATING; the drive picks set_locate_pattern by it
};
