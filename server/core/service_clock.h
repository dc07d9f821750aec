// The service's fixed waits, which tests shorten as they do the drive clock:
//
//   set_service_clock({.settle = std::chrono::milliseconds(0),
//                      .preshutdown_interval = std::chrono::milliseconds(1)});
//
// Read atomically on every use.
#pragma once

#include <chrono>

struct ServiceClock {
  std::chrono::milliseconds settle;                // Initialize: LED and slot changes settle
  std::chrono::milliseconds preshutdown_interval;  // between the pre-shutdown's reports
};

// One second each.
ServiceClock default_service_clock();
void set_service_clock(const ServiceClock& clock);

std::chrono::milliseconds service_settle_time();
std::chrono::milliseconds service_preshutdown_interval();
