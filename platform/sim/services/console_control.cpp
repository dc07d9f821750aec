/*
 * Carries console events from a signal handler or raise() through a pipe to a watcher thread,
 * which starts a thread for each event to run the registered handlers. The pipe lets the signal
 * handler do no more than a write, as it may neither lock nor start threads. The mutex guards the
 * handler list and the event threads, and is released before handlers run.
 */
#include "platform/sim/services/console_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/sim/services/last_error.h"

namespace sim {
namespace {

constexpr unsigned char kStopWatcher = 0xFF;

// The write end of the event pipe, for the signal handler.
std::atomic<int> g_event_pipe{-1};

void write_event(int fd, unsigned char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

extern "C" void on_sigint(int) {
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  if (const int fd = g_event_pipe.load(); fd >= 0) write_event(fd, plat::CTRL_C_EVENT);
  errno = saved;
}

// No handler took the event: end the process as an interrupted Linux program.
[[noreturn]] void default_action() {
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  // Reached if raise() did not end the process, for instance with SIGINT blocked on this thread;
  // the status is then 128 + 2 = 130.
  std::_Exit(128 + SIGINT);
}

}  // namespace

ConsoleControl& ConsoleControl::instance() {
  static ConsoleControl console;
  return console;
}

ConsoleControl::ConsoleControl() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    std::perror("simulated console: pipe");
    std::abort();
  }
  // The pipe must exist before its write end is published and before the watcher starts reading.
  g_event_pipe.store(pipe_[1]);
  watcher_ = std::thread([this] { watch(); });
}

ConsoleControl::~ConsoleControl() {
  {
    AnnotatedLock lock(mutex_);
    if (sigint_installed_) ::signal(SIGINT, SIG_DFL);
  }
  g_event_pipe.store(-1);
  write_event(pipe_[1], kStopWatcher);
  watcher_.join();  // no event thread starts after this
  std::vector<EventThread> threads;
  {
    AnnotatedLock lock(mutex_);
    threads.swap(event_threads_);
  }
  // Joined without the lock, because handle() takes it on these threads.
  for (EventThread& t : threads) t.thread.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void ConsoleControl::raise(plat::DWORD ctrl_type) {
  write_event(pipe_[1], static_cast<unsigned char>(ctrl_type));
}

plat::DWORD ConsoleControl::set_handler(plat::PHANDLER_ROUTINE handler, bool add) {
  if (!handler) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  if (add) {
    handlers_.push_back(handler);
    install_sigint();
    return plat::NO_ERROR;
  }
  for (auto h = handlers_.rbegin(); h != handlers_.rend(); ++h) {
    if (*h == handler) {
      // base() of a reverse iterator lies one past its element, hence the extra step. Removing A
      // from [A, B, A] erases index 2 and leaves [A, B].
      handlers_.erase(std::next(h).base());
      return plat::NO_ERROR;
    }
  }
  return plat::ERROR_INVALID_PARAMETER;
}

void ConsoleControl::install_sigint() {
  if (sigint_installed_) return;
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  sigint_installed_ = true;
}

void ConsoleControl::watch() {
  for (;;) {
    unsigned char byte;
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopWatcher) return;
    start_event_thread(byte);
  }
}

void ConsoleControl::start_event_thread(plat::DWORD ctrl_type) {
  AnnotatedLock lock(mutex_);
  // Joining under the lock cannot deadlock: `done` is set after handle() has finished with the
  // mutex.
  std::erase_if(event_threads_, [](EventThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  event_threads_.push_back({std::thread([this, ctrl_type, done] {
                              handle(ctrl_type);
                              done->store(true);
                            }),
                            done});
}

void ConsoleControl::handle(plat::DWORD ctrl_type) {
  std::vector<plat::PHANDLER_ROUTINE> handlers;
  {
    AnnotatedLock lock(mutex_);
    // A copy lets a handler add or remove handlers itself; such changes apply from the next event.
    handlers.assign(handlers_.rbegin(), handlers_.rend());
  }
  for (plat::PHANDLER_ROUTINE h : handlers)
    if (h(ctrl_type)) return;
  default_action();
}

}  // namespace sim

namespace plat {

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  return sim::result_of(sim::ConsoleControl::instance().set_handler(handler, add != FALSE));
}

}  // namespace plat
