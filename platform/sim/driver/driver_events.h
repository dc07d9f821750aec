// The driver's events for the server: custom events on its device, a 32-bit
// kind and the NQN of the controller (or virtual drive) concerned. They are
// queued for the notification hub (sim::post_device_event), which delivers
// them on its own thread, so none reaches the server while a driver command is
// being answered. Events start once the driver's interface has been opened in
// this process: a process that never opened it (the client) has nobody to
// tell. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace sim::driver {

enum EventKind : std::uint32_t {
  kDriveAdded = 0,
  kDriveRemoved = 1,
  kDriveReset = 2,
  kDriveError = 3,
  kIoActivity = 4,
};

class DriverEvents {
 public:
  void open() { open_.store(true, std::memory_order_release); }
  void raise(std::uint32_t kind, std::string nqn) const;

 private:
  std::atomic<bool> open_{false};
};

}  // namespace sim::driver
