// Holds the service clock short for its lifetime: Initialize does not wait for
// the LEDs to settle and the pre-shutdown's reports come 1 ms apart.
#pragma once

#include <chrono>

#include "server/core/service_clock.h"

namespace core_test {

class ShortServiceClock {
 public:
  ShortServiceClock() {
    set_service_clock({.settle = std::chrono::milliseconds(0),
                       .preshutdown_interval = std::chrono::milliseconds(1)});
  }
  ~ShortServiceClock() { set_service_clock(default_service_clock()); }
  ShortServiceClock(const ShortServiceClock&) = delete;
  ShortServiceClock& operator=(const ShortServiceClock&) = delete;
};

}  // namespace core_test
