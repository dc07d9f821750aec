/*
 * Carries doorbell values from the slots' pages to the controllers on a separate thread. rang()
 * only sets a dirty bit, and run() later reads the page, collects the writes under the mutex and
 * performs them without it. busy_ marks that unlocked stretch, and stop() waits for it to end. A
 * slot must be started first, since rang() ignores inactive ones.
 */
#include "platform/sim/driver/doorbell_forwarder.h"

#include <vector>

#include "platform/sim/machine/nvme_defs.h"
#include "platform/sim/machine/physical_memory.h"
#include "platform/sim/mmio.h"

namespace sim::driver {

void DoorbellForwarder::stop_all() { thread_.stop(mutex_, changed_); }

void DoorbellForwarder::start(int slot, const volatile std::uint8_t* page, volatile std::uint8_t* registers,
                              std::uint32_t stride, int queues) {
  AnnotatedLock lock(mutex_);
  if (thread_.stopping()) return;
  // Replacing the whole target also drops dirty bits left from earlier use.
  targets_[slot] = Target{true, page, registers, stride, queues, {}};
  thread_.start([this] { run(); });
}

void DoorbellForwarder::stop(int slot) {
  AnnotatedLock lock(mutex_);
  // Cleared first so that the thread can pick up nothing new, then any batch in flight is waited
  // out, even one for other slots.
  targets_[slot] = Target{};
  while (busy_) lock.wait(changed_);
}

bool DoorbellForwarder::forwarding(int slot) const {
  AnnotatedLock lock(mutex_);
  return targets_[slot].active;
}

void DoorbellForwarder::rang(int slot, std::uint32_t offset) {
  const std::uint32_t index = offset / 4;
  if (offset % 4 || index >= kDoorbells) return;
  {
    AnnotatedLock lock(mutex_);
    Target& t = targets_[slot];
    // index / 2 is the queue and an odd index its head: offset 28 gives index 7, the head of queue
    // 3. Queue 0 and queues beyond the forwarded count are ignored.
    if (!t.active || index / 2 == 0 || static_cast<int>(index / 2) > t.queues) return;
    t.dirty.set(index);
  }
  changed_.notify_all();
}

void DoorbellForwarder::run() {
  struct Write {
    volatile std::uint8_t* at;
    std::uint32_t value;
  };
  const auto woken = [&]() DRAVO_REQUIRES(mutex_) {
    if (thread_.stopping()) return true;
    for (const Target& t : targets_)
      if (t.dirty.any()) return true;
    return false;
  };
  AnnotatedLock lock(mutex_);
  for (;;) {
    while (!woken()) lock.wait(changed_);
    if (thread_.stopping()) return;
    std::vector<Write> writes;
    for (Target& t : targets_) {
      for (std::uint32_t i = 0; i < kDoorbells; ++i) {
        if (!t.dirty.test(i)) continue;
        // Read now, not when rung, so several rings of one doorbell become a single write of the
        // latest value.
        const std::uint32_t value = load_word32(t.page + 4 * i);
        // Doorbell i of the page (stride 4) is doorbell i of the controller.
        writes.push_back({t.registers + nvme::kDoorbellBase + i * t.stride, value});
      }
      // Cleared under the lock that covered the reads, so a ring noted afterwards sets its bit
      // again.
      t.dirty.reset();
    }
    // The controller's doorbells are rung outside the lock: a write into an
    // MMIO region takes the memory map's lock, under which rang() is called.
    busy_ = true;
    lock.unlock();
    for (const Write& w : writes) mmio_write32(w.at, w.value);
    lock.lock();
    busy_ = false;
    // Wakes a stop() that is waiting for busy_ to fall.
    changed_.notify_all();
  }
}

}  // namespace sim::driver
