// The driver's request counters (IOCTL_GET_TEST_INFO): GPU requests are the
// commands the GPU module submitted to the drives the driver serves itself,
// CPU requests the commands the driver put on the drive groups' CPU queues.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim::driver {

struct DriverCounters {
  std::atomic<std::uint32_t> total_gpu{0};
  std::atomic<std::uint32_t> inflight_gpu{0};
  std::atomic<std::uint32_t> total_cpu{0};
  std::atomic<std::uint32_t> inflight_cpu{0};
};

}  // namespace sim::driver
