/*
 * Keeps one countdown per call name: fail_nth() sets it, and hit() runs it down and removes it
 * after its last failing use.
 */
#include "platform/sim/machine/fault_knobs.h"

#include "platform/sim/machine/call_steps.h"

namespace sim {

void FaultKnobs::fail_nth(std::string call, unsigned nth, std::uint32_t error, unsigned times) {
  AnnotatedLock lock(mutex_);
  // Arming a call again replaces its knob. With nth = 3, skip is 2: two uses pass and the third
  // fails.
  knobs_[std::move(call)] = Knob{nth > 0 ? nth - 1 : 0, times, error};
  armed_.store(true, std::memory_order_relaxed);
}

void FaultKnobs::clear() {
  AnnotatedLock lock(mutex_);
  knobs_.clear();
  armed_.store(false, std::memory_order_relaxed);
}

std::uint32_t FaultKnobs::hit(std::string_view call) {
  // Counted before the early return, so uses with nothing armed count as steps too.
  count_call_step(call);
  if (!armed_.load(std::memory_order_relaxed)) return 0;
  AnnotatedLock lock(mutex_);
  auto it = knobs_.find(call);
  if (it == knobs_.end()) return 0;
  Knob& knob = it->second;
  if (knob.skip > 0) {
    --knob.skip;
    return 0;
  }
  const std::uint32_t error = knob.error;
  if (--knob.times == 0) knobs_.erase(it);
  return error;
}

}  // namespace sim
