// Fault knobs: make a named call of one machine object fail.
//
// Each object of the machine (a disk, a controller, the device tree) owns one
// FaultKnobs and asks it on every use of a call it can fail. A test arms a
// call to fail on its n-th use from now, with a given Win32 error (or, for
// calls that answer NVMe status, that status), for a number of uses:
//
//   disk->faults().fail_nth("DeviceIoControl", 2, plat::ERROR_IO_DEVICE);
//
// Thread-safe; an object with no armed knob pays one relaxed atomic load per use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/annotated_mutex.h"

namespace sim {

class FaultKnobs {
 public:
  // Use `nth` (1 = the next one) of `call` and the `times - 1` uses after it fail.
  void fail_nth(std::string call, unsigned nth, std::uint32_t error, unsigned times = 1);
  void clear();

  // Counts one use of `call`: the error to fail it with, or 0 to let it run.
  std::uint32_t hit(std::string_view call);

 private:
  struct Knob {
    unsigned skip;   // uses still to let through
    unsigned times;  // failing uses left
    std::uint32_t error;
  };
  std::atomic<bool> armed_{false};
  AnnotatedMutex mutex_;
  std::map<std::string, Knob, std::less<>> knobs_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim
