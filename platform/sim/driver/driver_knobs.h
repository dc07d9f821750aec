// The storage driver's knobs, set by tests in-process and by `dravo-sim`
// through the control socket:
//
//   driver.knobs().failures().fail_nth("IOCTL_DG_CREATE", 1, plat::ERROR_GEN_FAILURE);
//   driver.knobs().set_delay("IOCTL_PCI_NVME_RESET", 200ms);   // answered as pending, late
//   driver.knobs().set_facts(nqn, {.mdts_pages = 16});          // what the query reports
//   driver.knobs().set_not_ready(nqn, 3s);                      // queries fail meanwhile
//
// Commands are named as command_codes.h names them. Holding a command until
// the test releases it is DeferredCommands' (StorageDriver::hold). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/annotated_mutex.h"
#include "platform/sim/machine/fault_knobs.h"

namespace sim::driver {

// Values the NVMe query reports in place of the controller's own.
struct ControllerFacts {
  std::optional<std::uint64_t> capacity_sectors = std::nullopt;
  std::optional<std::int32_t> io_queues = std::nullopt;
  std::optional<std::uint16_t> queue_len = std::nullopt;
  std::optional<std::uint16_t> mdts_pages = std::nullopt;
  std::optional<std::uint16_t> lba_shift = std::nullopt;
  std::optional<std::uint16_t> mpsmin = std::nullopt;
  std::optional<std::uint16_t> force_dblfwd = std::nullopt;
  std::optional<std::uint32_t> pd_slot = std::nullopt;  // a reply naming another slot
};

class DriverKnobs {
 public:
  // Fails the n-th use of a command with a Win32 error.
  FaultKnobs& failures() { return failures_; }
  // The process the driver serves dies (SIGKILL) at the n-th use of a
  // command, before it runs: a crash at exactly that point.
  FaultKnobs& crashes() { return crashes_; }

  // A delayed command is answered ERROR_IO_PENDING and completes after `delay`; 0 clears.
  void set_delay(std::string command, std::chrono::milliseconds delay);
  std::chrono::milliseconds delay(std::string_view command) const;

  // Facts for the controller with that NQN; an empty record clears them.
  void set_facts(std::string nqn, ControllerFacts facts);
  ControllerFacts facts(std::string_view nqn) const;

  // Queries of that NQN fail with ERROR_NOT_READY for `period` from now.
  void set_not_ready(std::string nqn, std::chrono::milliseconds period);
  bool not_ready(std::string_view nqn) const;

  // How long a virtual drive's I/O waits for the GPU module's completion.
  void set_io_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds io_timeout() const;

  // The CPU count the driver reports, which is also its number of CPU queues
  // per drive group (at most 128 used).
  void set_cpu_count(std::uint32_t count);
  std::uint32_t cpu_count() const;

 private:
  FaultKnobs failures_;
  FaultKnobs crashes_;
  mutable AnnotatedMutex mutex_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, ControllerFacts, std::less<>> facts_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> not_ready_ DRAVO_GUARDED_BY(mutex_);
  std::chrono::milliseconds io_timeout_ DRAVO_GUARDED_BY(mutex_){30000};
  std::uint32_t cpu_count_ DRAVO_GUARDED_BY(mutex_) = 0;  // 0: the host's
};

}  // namespace sim::driver
