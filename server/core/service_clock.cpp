/*
 * Two process-wide atomics hold the waits in milliseconds, each starting at 1000; a setter
 * replaces both and the getters wrap the current count as a duration again.
 */
#include "server/core/service_clock.h"

#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::int64_t> settle_ms{1000};
std::atomic<std::int64_t> preshutdown_interval_ms{1000};

}  // namespace

ServiceClock default_service_clock() {
  return {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
}

// Two separate stores: each is atomic, the pair is not.
void set_service_clock(const ServiceClock& clock) {
  settle_ms = clock.settle.count();
  preshutdown_interval_ms = clock.preshutdown_interval.count();
}

std::chrono::milliseconds service_settle_time() { return std::chrono::milliseconds(settle_ms.load()); }

std::chrono::milliseconds service_preshutdown_interval() {
  return std::chrono::milliseconds(preshutdown_interval_ms.load());
}
