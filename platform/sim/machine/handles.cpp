/*
 * Maps handle values to objects through one process-wide vector, in which a closed slot is emptied
 * and its index kept for reuse. Lookups return a shared pointer, so an object found before its
 * handle is closed stays alive for the caller. Events block on a condition variable under a mutex
 * of their own, apart from the table's.
 */
#include "platform/sim/machine/handles.h"

#include <chrono>
#include <vector>

#include "platform/win32_files.h"

namespace sim {
namespace {

struct HandleTable {
  AnnotatedMutex mutex;
  std::vector<std::shared_ptr<HandleObject>> slots DRAVO_GUARDED_BY(mutex);  // index = value / 4 - 1
  std::vector<std::size_t> free DRAVO_GUARDED_BY(mutex);
};

HandleTable& table() {
  // Never destroyed: handles still open at exit keep their objects to the end.
  static HandleTable* t = new HandleTable;
  return *t;
}

std::size_t slot_of(plat::HANDLE handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  // Value 8 is slot 1. Null and values that are no multiple of 4 give SIZE_MAX, which the callers'
  // bounds checks turn down.
  return value % 4 == 0 && value != 0 ? value / 4 - 1 : SIZE_MAX;
}

}  // namespace

void EventObject::set() {
  {
    AnnotatedLock lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

void EventObject::reset() {
  AnnotatedLock lock(mutex_);
  signalled_ = false;
}

bool EventObject::wait(plat::DWORD milliseconds) {
  AnnotatedLock lock(mutex_);
  if (milliseconds == plat::INFINITE) {
    while (!signalled_) lock.wait(changed_);
  } else {
    // The deadline is fixed once, so wake-ups that find the event unset do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!signalled_)
      if (lock.wait_until(changed_, deadline) == std::cv_status::timeout && !signalled_) return false;
  }
  // Still under the lock that saw the signal, so one set() of an auto-reset event lets one waiter
  // through.
  if (!manual_) signalled_ = false;
  return true;
}

plat::HANDLE add_handle(std::shared_ptr<HandleObject> object) {
  HandleTable& t = table();
  AnnotatedLock lock(t.mutex);
  std::size_t slot;
  if (!t.free.empty()) {
    slot = t.free.back();
    t.free.pop_back();
    t.slots[slot] = std::move(object);
  } else {
    slot = t.slots.size();
    t.slots.push_back(std::move(object));
  }
  return reinterpret_cast<plat::HANDLE>((slot + 1) * 4);
}

std::shared_ptr<HandleObject> find_handle(plat::HANDLE handle) {
  HandleTable& t = table();
  const std::size_t slot = slot_of(handle);
  AnnotatedLock lock(t.mutex);
  return slot < t.slots.size() ? t.slots[slot] : nullptr;
}

bool close_handle(plat::HANDLE handle) {
  HandleTable& t = table();
  const std::size_t slot = slot_of(handle);
  // Declared before the lock, so it is destroyed after the unlock and the object's destructor may
  // use the table itself.
  std::shared_ptr<HandleObject> closing;  // destroyed outside the lock
  AnnotatedLock lock(t.mutex);
  if (slot >= t.slots.size() || !t.slots[slot]) return false;
  closing = std::move(t.slots[slot]);
  t.free.push_back(slot);
  return true;
}

}  // namespace sim
