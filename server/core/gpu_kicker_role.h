// GpuKickerRole: the hand-off of the service-locked state to the GPU thread.
//
// A kicker that holds the service lock asks for a new version, takes the role
// and waits for the GPU thread's answer; once the wait ends it lets the role go.
// In between, the GPU thread works on the maps and drive lists the service lock
// guards, each step as a stand-in holder of the lock (ServiceLockStandIn): the
// kicker neither touches them nor lets anyone else in.
//
//   kicker.take();                       // under the service lock, after the request
//   while (!answered) lock.wait(relaunched);
//   kicker.release();
//
// Thread-safety: the kicker takes and releases it under the GPU mutex, which the
// GPU thread holds whenever it reads it.
#pragma once

#include <atomic>

class GpuKickerRole {
 public:
  void take() { waiting_.store(true, std::memory_order_release); }
  void release() { waiting_.store(false, std::memory_order_release); }
  bool waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> waiting_{false};
};
