// Window classes, windows and the message queues of the threads that own them.
//
// A thread's queue holds posted messages (taken by GetMessageW) and sent
// broadcasts (device changes, power), which GetMessageW runs through the window
// procedure before it returns a posted message. When a thread ends, its windows
// and its queue go with it. Thread-safe.
//
// Lock order: mutex_ before a queue's mutex; a window procedure is always called
// with no lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/handle_table.h"
#include "platform/win32_notify.h"
#include "platform/win32_window.h"

namespace sim {

class WindowManager {
 public:
  static WindowManager& instance();

  // The platform calls; Win32 error numbers.
  plat::DWORD register_class(const plat::WNDCLASSEXW& window_class, plat::ATOM* atom);
  plat::DWORD create_window(std::u16string_view class_name, plat::HWND* window);
  plat::DWORD destroy_window(plat::HWND window);
  // 1 for a message, 0 for WM_QUIT, -1 (with the error) for a window not the thread's.
  int get_message(plat::MSG* msg, plat::HWND filter, plat::DWORD* error);
  plat::LRESULT dispatch(const plat::MSG& msg);
  plat::DWORD post(plat::HWND window, plat::UINT message, plat::WPARAM wparam, plat::LPARAM lparam);
  void post_quit(int exit_code);
  bool is_window(plat::HWND window) const;

  // For the notification hub: sends a broadcast to one window; the procedure gets
  // lparam pointing at `record` (0 when empty). Dropped when the window is gone,
  // or, for a registration, when it is no longer registered by the time it runs.
  void send(plat::HWND window, plat::UINT message, plat::WPARAM wparam,
            std::vector<std::uint8_t> record, plat::HDEVNOTIFY registration);
  // Sends a broadcast without record to every window.
  void broadcast(plat::UINT message, plat::WPARAM wparam);

  struct Queue;
  // Called when a thread that used windows ends.
  void thread_ended(const std::shared_ptr<Queue>& queue);

 private:
  struct Window {
    plat::WNDPROC procedure;
    std::shared_ptr<Queue> queue;  // of the owning thread
  };

  WindowManager() = default;
  std::shared_ptr<Queue> queue_of(plat::HWND window) const;  // null when no such window
  plat::WNDPROC procedure_of(plat::HWND window) const;

  mutable AnnotatedMutex mutex_;
  std::map<std::string, plat::WNDPROC> classes_ DRAVO_GUARDED_BY(mutex_);  // by lower-case name
  HandleTable<Window> windows_ DRAVO_GUARDED_BY(mutex_){0x10010};
  plat::ATOM next_atom_ DRAVO_GUARDED_BY(mutex_) = 0xC000;
};

}  // namespace sim
