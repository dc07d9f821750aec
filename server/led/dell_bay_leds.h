// Drive bay LEDs of systems whose BMC takes the OEM storage requests: the bay
// and slot of a PCI device are asked for, then the bay's drive state is set.
// The server generation, which selects the request codes, is learned by the
// first update whose query succeeds and kept for the object's life.
//
//   DellBayLeds bays;
//   bays.set_drive_led(0x3B, 0, 0, dell_drive_state_code(kLpFailure));
//
// Not thread-safe: the LED manager calls it with its mutex held.
#pragma once

#include <cstdint>

class DellBayLeds {
 public:
  // Failures are only logged.
  void set_drive_led(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                     std::uint16_t drive_state);

 private:
  int learn_generation();

  std::uint8_t generation_ = 0;  // 0: not known yet
};
