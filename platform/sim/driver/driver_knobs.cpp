/*
 * Keeps the settings behind one mutex, in maps keyed by command or NQN and in two plain values.
 * Setters replace what was there; getters return copies, so a caller holds no reference into a map
 * after the lock is released. A name without an entry reads as the neutral value: no delay, empty
 * facts, ready.
 */
#include "platform/sim/driver/driver_knobs.h"

#include <algorithm>
#include <thread>

namespace sim::driver {

void DriverKnobs::set_delay(std::string command, std::chrono::milliseconds delay) {
  AnnotatedLock lock(mutex_);
  if (delay.count() <= 0)
    delays_.erase(command);
  else
    delays_[std::move(command)] = delay;
}

std::chrono::milliseconds DriverKnobs::delay(std::string_view command) const {
  AnnotatedLock lock(mutex_);
  const auto it = delays_.find(command);
  return it == delays_.end() ? std::chrono::milliseconds(0) : it->second;
}

void DriverKnobs::set_facts(std::string nqn, ControllerFacts facts) {
  AnnotatedLock lock(mutex_);
  // The record is replaced whole: facts set earlier and left out of the new one are gone.
  facts_[std::move(nqn)] = facts;
}

ControllerFacts DriverKnobs::facts(std::string_view nqn) const {
  AnnotatedLock lock(mutex_);
  const auto it = facts_.find(nqn);
  return it == facts_.end() ? ControllerFacts{} : it->second;
}

void DriverKnobs::set_not_ready(std::string nqn, std::chrono::milliseconds period) {
  AnnotatedLock lock(mutex_);
  // Stored as a steady-clock deadline, so the state ends by itself and a period of 0 is over at
  // once.
  not_ready_[std::move(nqn)] = std::chrono::steady_clock::now() + period;
}

bool DriverKnobs::not_ready(std::string_view nqn) const {
  AnnotatedLock lock(mutex_);
  const auto it = not_ready_.find(nqn);
  return it != not_ready_.end() && std::chrono::steady_clock::now() < it->second;
}

void DriverKnobs::set_io_timeout(std::chrono::milliseconds timeout) {
  AnnotatedLock lock(mutex_);
  io_timeout_ = timeout;
}

std::chrono::milliseconds DriverKnobs::io_timeout() const {
  AnnotatedLock lock(mutex_);
  return io_timeout_;
}

void DriverKnobs::set_cpu_count(std::uint32_t count) {
  AnnotatedLock lock(mutex_);
  cpu_count_ = count;
}

std::uint32_t DriverKnobs::cpu_count() const {
  AnnotatedLock lock(mutex_);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return cpu_count_ ? cpu_count_ : std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace sim::driver
