// The machine's device events on their way to the notification hub.
//
// Parts of the machine post what happens to them (a disk arrives or leaves, the
// storage driver raises a custom event, the power state changes); the hub of
// the Windows services delivers them to the registered recipient, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/win32_types.h"

namespace sim {

struct DeviceEvent {
  enum class Kind { DiskArrival, DiskRemoval, DriverCustom, Power };
  Kind kind;
  plat::GUID interface_class{};  // disk events: the device interface class
  std::string device_path;       // disk events: the interface path
  std::uint32_t custom_kind = 0; // driver events: the event kind
  std::string nqn;               // driver events: the controller's NQN, as sent
  std::uint32_t power_event = 0; // power events: the platform's power event code
};

// Queues an event; never blocks on its delivery.
void post_device_event(DeviceEvent event);

// The oldest queued event, waiting at most `timeout` for one.
std::optional<DeviceEvent> next_device_event(std::chrono::milliseconds timeout);

// Changes another process wrote to the machine reach this process's hub through
// a follower (the process's sim::Machine installs one): the hub's thread calls
// it between events, and it posts what it takes over. `from_now` skips what
// was written before, when the hub starts.
void set_change_follower(std::function<void(bool from_now)> follower);
void follow_shared_changes(bool from_now);

}  // namespace sim
