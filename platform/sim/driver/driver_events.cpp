/*
 * Posts a custom driver event with its kind and NQN, and silently drops it while open_ is false.
 */
#include "platform/sim/driver/driver_events.h"

#include "platform/sim/device_events.h"

namespace sim::driver {

void DriverEvents::raise(std::uint32_t kind, std::string nqn) const {
  if (!open_.load(std::memory_order_acquire)) return;
  DeviceEvent event{};
  event.kind = DeviceEvent::Kind::DriverCustom;
  event.custom_kind = kind;
  event.nqn = std::move(nqn);
  post_device_event(std::move(event));
}

}  // namespace sim::driver
