/*
 * Runs a message loop on its own thread and hands the device and power messages its window
 * receives to the handlers in device_notify. run() makes the window, publishes it for
 * RegisterDeviceNotify, then dispatches until WM_QUIT. stop() may come at any moment of that, so
 * stop_requested_ and window_ change under one mutex.
 */
#include "server/host/console_device_thread.h"

#include <spdlog/spdlog.h>

#include "platform/win32_module.h"
#include "platform/win32_notify.h"
#include "server/host/device_notify.h"

namespace {

constexpr const char16_t* kWindowClass = u"ConsoleRegisterDeviceEvents";

}  // namespace

plat::LRESULT ConsoleWndProc(plat::HWND window, plat::UINT message, plat::WPARAM wparam,
                             plat::LPARAM lparam) {
  switch (message) {
    case plat::WM_DESTROY:
      plat::PostQuitMessage(0);
      return 0;
    case plat::WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<plat::DWORD>(wparam));
      return 0;
    case plat::WM_DEVICECHANGE:
      // These three can carry a broadcast record in lparam; others, such as DBT_DEVNODES_CHANGED,
      // carry none and are not passed on.
      if (wparam == plat::DBT_DEVICEARRIVAL || wparam == plat::DBT_DEVICEREMOVECOMPLETE ||
          wparam == plat::DBT_CUSTOMEVENT)
        HandleDeviceEvent(static_cast<plat::DWORD>(wparam), reinterpret_cast<const void*>(lparam));
      return 0;
    default:
      return plat::DefWindowProcW(window, message, wparam, lparam);
  }
}

// One start for each object: stop_requested_ is not set back, and assigning over a thread still
// joinable would end the process.
void ConsoleDeviceEventThread::start(plat::HANDLE driver_handle) {
  thread_ = std::thread([this, driver_handle] { run(driver_handle); });
}

void ConsoleDeviceEventThread::stop() {
  // Makes a second stop, such as the destructor's after an explicit one, or a stop without a start
  // do nothing.
  if (!thread_.joinable()) return;
  {
    AnnotatedLock lock(mutex_);
    stop_requested_ = true;
    if (window_) plat::PostMessageW(window_, plat::WM_QUIT, 0, 0);
  }
  stopped_.notify_all();
  thread_.join();
}

plat::HWND ConsoleDeviceEventThread::make_window() {
  plat::WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = ConsoleWndProc;
  window_class.hInstance = plat::GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  // A class registered by an earlier run of this process serves again.
  if (!plat::RegisterClassExW(&window_class) &&
      plat::GetLastError() != plat::ERROR_CLASS_ALREADY_EXISTS) {
    spdlog::error("RegisterClassEx failed: {}", plat::GetLastError());
    return nullptr;
  }
  plat::HWND window = plat::CreateWindowExW(0, kWindowClass, u"", plat::WS_THICKFRAME,
                                            plat::CW_USEDEFAULT, plat::CW_USEDEFAULT,
                                            plat::CW_USEDEFAULT, plat::CW_USEDEFAULT, nullptr,
                                            nullptr, window_class.hInstance, nullptr);
  if (!window) spdlog::error("CreateWindowEx failed: {}", plat::GetLastError());
  return window;
}

void ConsoleDeviceEventThread::run(plat::HANDLE driver_handle) {
  plat::HWND window = make_window();
  {
    AnnotatedLock lock(mutex_);
    if (!window) {
      while (!stop_requested_) lock.wait(stopped_);
      return;
    }
    window_ = window;
    // A stop that came before window_ was set found null and posted nothing, so the quit is posted
    // here; one that comes later finds the window and posts it itself.
    if (stop_requested_) plat::PostMessageW(window, plat::WM_QUIT, 0, 0);
  }
  // Must precede the registration, which in console mode takes console_window() as its recipient.
  set_console_window(window);
  if (!RegisterDeviceNotify(driver_handle)) spdlog::error("Failed to register device interface notify");
  plat::MSG message{};
  // WM_QUIT makes GetMessageW return 0 and a failure makes it return -1; both end the loop.
  while (plat::GetMessageW(&message, nullptr, 0, 0) > 0) {
    plat::TranslateMessage(&message);
    plat::DispatchMessageW(&message);
  }
  UnregisterDeviceNotify();
  set_console_window(nullptr);
}
