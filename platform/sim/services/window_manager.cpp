/*
 * Keeps window classes and windows in process-wide tables and gives each thread that uses windows
 * its own queue, with the Win32 calls at the end as thin wrappers. Any thread may put a message
 * into a queue through post or send, which find the queue from the window; the owning thread takes
 * it out in get_message. A sent message is run there through the window procedure, while a posted
 * one is returned for the caller to pass to dispatch.
 */
#include "platform/sim/services/window_manager.h"

#include <algorithm>

#include "platform/sim/services/last_error.h"
#include "platform/sim/services/notification_hub.h"
#include "platform/sim/wide_text.h"

namespace sim {

struct WindowManager::Queue {
  // A queued broadcast. registration is null unless the message depends on a device notification
  // still being registered when it runs. record is owned here so that lparam can point into it.
  struct Sent {
    plat::HWND window;
    plat::UINT message;
    plat::WPARAM wparam;
    std::vector<std::uint8_t> record;
    plat::HDEVNOTIFY registration;
  };
  AnnotatedMutex mutex;
  std::condition_variable ready;
  std::deque<Sent> sent DRAVO_GUARDED_BY(mutex);
  std::deque<plat::MSG> posted DRAVO_GUARDED_BY(mutex);
};

namespace {


// The calling thread's queue, made on first use and handed back to the window
// manager when the thread ends.
struct ThreadQueue {
  std::shared_ptr<WindowManager::Queue> queue = std::make_shared<WindowManager::Queue>();
  ~ThreadQueue() { WindowManager::instance().thread_ended(queue); }
};

const std::shared_ptr<WindowManager::Queue>& this_thread_queue() {
  thread_local ThreadQueue q;
  return q.queue;
}

// WM_QUIT passes every filter; it is posted without a window and would otherwise never end a loop
// that filters on one.
bool takes(const plat::MSG& msg, plat::HWND filter) {
  return !filter || msg.hwnd == filter || msg.message == plat::WM_QUIT;
}

}  // namespace

WindowManager& WindowManager::instance() {
  static WindowManager wm;
  return wm;
}

plat::DWORD WindowManager::register_class(const plat::WNDCLASSEXW& window_class, plat::ATOM* atom) {
  if (window_class.cbSize != sizeof(plat::WNDCLASSEXW) || !window_class.lpfnWndProc ||
      !window_class.lpszClassName || !*window_class.lpszClassName)
    return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  const std::string name = ascii_lower(to_utf8(window_class.lpszClassName));
  // emplace leaves an existing entry alone, so registering "PROBE" after "Probe" fails, keeps the
  // first procedure and uses up no atom.
  if (!classes_.emplace(name, window_class.lpfnWndProc).second)
    return plat::ERROR_CLASS_ALREADY_EXISTS;
  *atom = next_atom_++;
  return plat::NO_ERROR;
}

plat::DWORD WindowManager::create_window(std::u16string_view class_name, plat::HWND* window) {
  const std::shared_ptr<Queue>& queue = this_thread_queue();
  {
    AnnotatedLock lock(mutex_);
    const auto c = classes_.find(ascii_lower(to_utf8(class_name)));
    if (c == classes_.end()) return plat::ERROR_CANNOT_FIND_WND_CLASS;
    *window = windows_.add<plat::HWND>(Window{c->second, queue});
  }
  NotificationHub::instance().ensure_running();
  return plat::NO_ERROR;
}

plat::DWORD WindowManager::destroy_window(plat::HWND window) {
  const plat::WNDPROC procedure = procedure_of(window);
  if (!procedure) return plat::ERROR_INVALID_WINDOW_HANDLE;
  if (queue_of(window) != this_thread_queue()) return plat::ERROR_ACCESS_DENIED;
  // Runs while the window is still in the table, so the procedure can use its handle, and without
  // mutex_, which calls made from it would lock again.
  procedure(window, plat::WM_DESTROY, 0, 0);
  AnnotatedLock lock(mutex_);
  windows_.remove(window);
  return plat::NO_ERROR;
}

int WindowManager::get_message(plat::MSG* msg, plat::HWND filter, plat::DWORD* error) {
  const std::shared_ptr<Queue>& queue = this_thread_queue();
  // A null filter accepts all of the thread's messages. An unknown window has a null queue, so it
  // fails the same test as another thread's window.
  if (!msg || (filter && queue_of(filter) != queue)) {
    *error = msg ? plat::ERROR_INVALID_WINDOW_HANDLE : plat::ERROR_INVALID_PARAMETER;
    return -1;
  }
  for (;;) {
    AnnotatedLock lock(queue->mutex);
    const auto first_posted = [&]() DRAVO_REQUIRES(queue->mutex) {
      return std::find_if(queue->posted.begin(), queue->posted.end(),
                          [&](const plat::MSG& m) { return takes(m, filter); });
    };
    auto posted = first_posted();
    // Checked again after each wake-up, as it may be spurious or for a message the filter rejects.
    // The search is repeated too, because a push_back on a deque invalidates iterators.
    while (queue->sent.empty() && posted == queue->posted.end()) {
      lock.wait(queue->ready);
      posted = first_posted();
    }
    // Sent messages go first and ignore the filter. With one sent and one posted message waiting,
    // the first round runs the procedure and the second returns the posted one.
    if (!queue->sent.empty()) {
      Queue::Sent sent = std::move(queue->sent.front());
      queue->sent.pop_front();
      // Must come before the calls below: procedure_of locks mutex_, which ranks before the
      // queue's mutex, and the procedure may itself post to this queue.
      lock.unlock();
      if (sent.registration && !NotificationHub::instance().is_registered(sent.registration))
        continue;  // unregistered while queued
      // Looked up only now, since the window may have been destroyed while the message was queued.
      // The record lives in sent, so lparam is valid just until the procedure returns.
      if (const plat::WNDPROC procedure = procedure_of(sent.window))
        procedure(sent.window, sent.message, sent.wparam,
                  sent.record.empty() ? 0 : reinterpret_cast<plat::LPARAM>(sent.record.data()));
      continue;
    }
    *msg = *posted;
    queue->posted.erase(posted);
    return msg->message == plat::WM_QUIT ? 0 : 1;
  }
}

plat::LRESULT WindowManager::dispatch(const plat::MSG& msg) {
  const plat::WNDPROC procedure = procedure_of(msg.hwnd);
  return procedure ? procedure(msg.hwnd, msg.message, msg.wParam, msg.lParam) : 0;
}

plat::DWORD WindowManager::post(plat::HWND window, plat::UINT message, plat::WPARAM wparam,
                                plat::LPARAM lparam) {
  // A null window posts to the calling thread's own queue.
  const std::shared_ptr<Queue> queue = window ? queue_of(window) : this_thread_queue();
  if (!queue) return plat::ERROR_INVALID_WINDOW_HANDLE;
  {
    AnnotatedLock lock(queue->mutex);
    queue->posted.push_back({window, message, wparam, lparam, 0, {}});
  }
  queue->ready.notify_all();
  return plat::NO_ERROR;
}

void WindowManager::post_quit(int exit_code) {
  post(nullptr, plat::WM_QUIT, static_cast<plat::WPARAM>(exit_code), 0);
}

bool WindowManager::is_window(plat::HWND window) const { return queue_of(window) != nullptr; }

void WindowManager::send(plat::HWND window, plat::UINT message, plat::WPARAM wparam,
                         std::vector<std::uint8_t> record, plat::HDEVNOTIFY registration) {
  const std::shared_ptr<Queue> queue = queue_of(window);
  if (!queue) return;
  {
    AnnotatedLock lock(queue->mutex);
    queue->sent.push_back({window, message, wparam, std::move(record), registration});
  }
  queue->ready.notify_all();
}

void WindowManager::broadcast(plat::UINT message, plat::WPARAM wparam) {
  std::vector<plat::HWND> all;
  {
    AnnotatedLock lock(mutex_);
    // Only handles are collected here, because send locks mutex_ itself. A window destroyed before
    // its turn has no queue and is skipped.
    windows_.for_each([&](std::uintptr_t id, const Window&) { all.push_back(to_handle<plat::HWND>(id)); });
  }
  for (plat::HWND window : all) send(window, message, wparam, {}, nullptr);
}

void WindowManager::thread_ended(const std::shared_ptr<Queue>& queue) {
  AnnotatedLock lock(mutex_);
  windows_.remove_if([&](const Window& w) { return w.queue == queue; });
}

std::shared_ptr<WindowManager::Queue> WindowManager::queue_of(plat::HWND window) const {
  AnnotatedLock lock(mutex_);
  const Window* w = windows_.find(window);
  return w ? w->queue : nullptr;
}

plat::WNDPROC WindowManager::procedure_of(plat::HWND window) const {
  AnnotatedLock lock(mutex_);
  const Window* w = windows_.find(window);
  return w ? w->procedure : nullptr;
}

}  // namespace sim

namespace plat {

ATOM RegisterClassExW(const WNDCLASSEXW* window_class) {
  if (!window_class) return sim::fail_with<ATOM>(ERROR_INVALID_PARAMETER, 0);
  ATOM atom = 0;
  const DWORD error = sim::WindowManager::instance().register_class(*window_class, &atom);
  return error ? sim::fail_with<ATOM>(error, 0) : atom;
}

HWND CreateWindowExW(DWORD /*ex_style*/, LPCWSTR class_name, LPCWSTR /*window_name*/,
                     DWORD /*style*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/,
                     HWND /*parent*/, HMENU /*menu*/, HINSTANCE /*instance*/, LPVOID /*param*/) {
  HWND window = nullptr;
  const DWORD error = sim::WindowManager::instance().create_window(sim::wide_view(class_name), &window);
  return error ? sim::fail_with<HWND>(error, nullptr) : window;
}

BOOL DestroyWindow(HWND window) {
  return sim::result_of(sim::WindowManager::instance().destroy_window(window));
}

BOOL GetMessageW(MSG* msg, HWND window, UINT /*filter_min*/, UINT /*filter_max*/) {
  DWORD error = NO_ERROR;
  const int rc = sim::WindowManager::instance().get_message(msg, window, &error);
  // Failure is -1, which is also true as a BOOL, so a caller's loop has to check for a negative
  // result rather than just test for non-zero.
  return rc < 0 ? sim::fail_with<BOOL>(error, -1) : rc;
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  return msg ? sim::WindowManager::instance().dispatch(*msg) : 0;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return sim::result_of(sim::WindowManager::instance().post(window, message, wparam, lparam));
}

void PostQuitMessage(int exit_code) { sim::WindowManager::instance().post_quit(exit_code); }

// Every message is answered with 0 and without side effects, whatever its arguments.
LRESULT DefWindowProcW(HWND /*window*/, UINT /*message*/, WPARAM /*wparam*/, LPARAM /*lparam*/) {
  return 0;
}

}  // namespace plat
