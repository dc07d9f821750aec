// The process's handle table: every HANDLE the platform calls give out names
// one HandleObject (file, device, event, pipe end, process, search, device
// information set, module). Values are small multiples of 4, never null and
// never INVALID_HANDLE_VALUE. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>

#include "platform/annotated_mutex.h"
#include "platform/win32_types.h"

namespace sim {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// An event object (CreateEventW); also what a process handle waits on.
class EventObject : public HandleObject {
 public:
  EventObject(bool manual_reset, bool signalled) : manual_(manual_reset), signalled_(signalled) {}
  void set();
  void reset();
  // true when signalled within `milliseconds` (INFINITE: no limit); an
  // auto-reset event is reset by the wait that sees it.
  bool wait(plat::DWORD milliseconds);

 private:
  const bool manual_;
  AnnotatedMutex mutex_;
  std::condition_variable changed_;
  bool signalled_ DRAVO_GUARDED_BY(mutex_);
};

plat::HANDLE add_handle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> find_handle(plat::HANDLE handle);
template <class T>
std::shared_ptr<T> find_handle_as(plat::HANDLE handle) {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}
// false when the handle names nothing.
bool close_handle(plat::HANDLE handle);

// Waits for a process handle's program to end; false when `handle` is no process.
bool wait_process(plat::HANDLE handle, plat::DWORD milliseconds, bool* ended);

}  // namespace sim
