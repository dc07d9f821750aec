// The console mode's device-event thread: it owns a hidden window of class
// "ConsoleRegisterDeviceEvents" that receives the device and power
// notifications, and dispatches them until the run stops it.
//
//   ConsoleDeviceEventThread events;
//   events.start(driver->get());   // before the core initialises
//   ...
//   events.stop();                  // WM_QUIT to the window, then the join
//
// stop() ends the thread also when the class, the window or the registration
// failed: the thread then waits for the stop itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/annotated_mutex.h"
#include "platform/win32_window.h"

class ConsoleDeviceEventThread {
 public:
  ConsoleDeviceEventThread() = default;
  ~ConsoleDeviceEventThread() { stop(); }
  ConsoleDeviceEventThread(const ConsoleDeviceEventThread&) = delete;
  ConsoleDeviceEventThread& operator=(const ConsoleDeviceEventThread&) = delete;

  void start(plat::HANDLE driver_handle);
  void stop();

 private:
  void run(plat::HANDLE driver_handle);
  // The window, or null when it could not be made (then waits for the stop).
  plat::HWND make_window();

  std::thread thread_;
  AnnotatedMutex mutex_;
  std::condition_variable stopped_;
  bool stop_requested_ DRAVO_GUARDED_BY(mutex_) = false;
  plat::HWND window_ DRAVO_GUARDED_BY(mutex_) = nullptr;
};

// The window procedure: device changes and power broadcasts to their handlers.
plat::LRESULT ConsoleWndProc(plat::HWND window, plat::UINT message, plat::WPARAM wparam,
                             plat::LPARAM lparam);
