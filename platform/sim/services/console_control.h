// The console's control events. SIGINT is Ctrl-C; raise() lets the machine send
// any event. Each event runs the handlers (most recently added first, until one
// returns TRUE) on a thread started for it; when none takes it, the default
// action ends the process the Linux way, by SIGINT.
//
//   sim::ConsoleControl::instance().raise(plat::CTRL_C_EVENT);
//
// Thread-safe. The event threads are joined by the watcher as they end and at
// process exit.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/win32_console.h"

namespace sim {

class ConsoleControl {
 public:
  static ConsoleControl& instance();

  // Raises a console event as the console does.
  void raise(plat::DWORD ctrl_type);

  // SetConsoleCtrlHandler; a Win32 error number.
  plat::DWORD set_handler(plat::PHANDLER_ROUTINE handler, bool add);

  ~ConsoleControl();

 private:
  struct EventThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  ConsoleControl();
  void watch();                                // the watcher: one byte per event
  void start_event_thread(plat::DWORD ctrl_type);
  void handle(plat::DWORD ctrl_type);          // on the event's thread
  void install_sigint() DRAVO_REQUIRES(mutex_);

  int pipe_[2] = {-1, -1};  // written by the SIGINT handler and raise(), read by the watcher
  AnnotatedMutex mutex_;
  std::vector<plat::PHANDLER_ROUTINE> handlers_ DRAVO_GUARDED_BY(mutex_);  // oldest first
  std::vector<EventThread> event_threads_ DRAVO_GUARDED_BY(mutex_);
  bool sigint_installed_ DRAVO_GUARDED_BY(mutex_) = false;
  std::thread watcher_;                           // started in the constructor, joined at exit
};

}  // namespace sim
