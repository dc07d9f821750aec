/*
 * Checks that device and power events posted to the simulator reach services and windows as
 * Windows broadcast records. A test registers a filter, posts events with sim::post_device_event,
 * and waits on an Inbox that the recipient fills from another thread or, in one test, from its own
 * message calls. decode turns a raw record into a Seen while the record is still valid, so tests
 * compare plain values later. Services are played by InProcessService and windows by WindowThread;
 * further tests cover unregistration with events still queued and registrations that must fail.
 */
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "in_process_service.h"
#include "platform/sim/device_events.h"
#include "platform/sim/services/broadcast_records.h"
#include "platform/sim/services/notification_hub.h"
#include "platform/sim/wide_text.h"
#include "platform/win32_notify.h"
#include "platform/win32_window.h"

namespace {

using namespace std::chrono_literals;
using sim::DeviceEvent;

// A class other than the disk class, for an event that the disk filter has to hold back.
constexpr plat::GUID kOtherClass = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
// A made-up value: the tests use it to register and compare it with the handle in the record.
const plat::HANDLE kDriverHandle = reinterpret_cast<plat::HANDLE>(std::uintptr_t{0x7734});

// One delivered notification, decoded from its record.
struct Seen {
  plat::DWORD code = 0;        // service control, or window message
  plat::DWORD event_type = 0;  // DBT_* / PBT_*
  plat::DWORD device_type = 0;
  plat::GUID guid{};       // interface class or event GUID
  std::string path;        // interface path
  plat::HANDLE handle = nullptr;
  plat::HDEVNOTIFY registration = nullptr;
  plat::LONG name_offset = 0;
  plat::DWORD record_size = 0;
  std::int32_t kind = 0;
  std::string nqn;

  // Compares code and event type only, so a list built with note() can be matched against decoded
  // records; the other fields are checked one by one afterwards.
  bool operator==(const Seen& o) const { return code == o.code && event_type == o.event_type; }
};

Seen note(plat::DWORD code, plat::DWORD event_type) {
  Seen s;
  s.code = code;
  s.event_type = event_type;
  return s;
}

Seen decode(plat::DWORD code, plat::DWORD event_type, const void* record) {
  Seen s = note(code, event_type);
  // Power events come without a record, so the remaining fields keep their defaults.
  if (!record) return s;
  plat::DEV_BROADCAST_HDR head;
  // The common header is read first because its device type decides which structure the record
  // really is.
  std::memcpy(&head, record, sizeof head);
  s.device_type = head.dbch_devicetype;
  s.record_size = head.dbch_size;
  if (head.dbch_devicetype == plat::DBT_DEVTYP_DEVICEINTERFACE) {
    const auto* r = static_cast<const plat::DEV_BROADCAST_DEVICEINTERFACE_W*>(record);
    s.guid = r->dbcc_classguid;
    s.path = sim::to_utf8(r->dbcc_name);
  } else if (head.dbch_devicetype == plat::DBT_DEVTYP_HANDLE) {
    const auto* r = static_cast<const plat::DEV_BROADCAST_HANDLE*>(record);
    s.guid = r->dbch_eventguid;
    s.handle = r->dbch_handle;
    s.registration = r->dbch_hdevnotify;
    s.name_offset = r->dbch_nameoffset;
    // The driver's data begins with a four-byte kind, followed by the NQN text.
    std::memcpy(&s.kind, r->dbch_data, sizeof s.kind);
    // The text ends at the first zero byte, never beyond the record.
    const char* text = reinterpret_cast<const char*>(r->dbch_data) + 4;
    // What is left of the record after the fixed part and the kind. For "nqn.a" the record is 52 +
    // 4 + 5 + 1 = 62 bytes when dbch_data starts at 52, which leaves 6: the five characters and
    // their zero.
    const std::size_t room = head.dbch_size - offsetof(plat::DEV_BROADCAST_HANDLE, dbch_data) - 4;
    s.nqn.assign(text, strnlen(text, room));
  }
  return s;
}

// What a recipient has seen, for a test thread to wait on.
class Inbox {
 public:
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  // Called on the recipient's thread, while the test thread may be waiting in wait_for.
  void add(Seen s) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
    changed_.notify_all();
  }
  // Waits until `n` notifications arrived (10 s at most); all of them.
  std::vector<Seen> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // With n = 0 the condition already holds, so the call returns at once with a snapshot. On a
    // timeout the list is shorter than asked for, and the caller's comparison fails.
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// The name stays empty: the class GUID alone selects the events.
plat::DEV_BROADCAST_DEVICEINTERFACE_W interface_filter(const plat::GUID& cls) {
  plat::DEV_BROADCAST_DEVICEINTERFACE_W f{};
  f.dbcc_size = sizeof f;
  f.dbcc_devicetype = plat::DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = cls;
  return f;
}

// Asks for the events of one device, chosen by its handle and not by an interface class.
plat::DEV_BROADCAST_HANDLE handle_filter(plat::HANDLE device) {
  plat::DEV_BROADCAST_HANDLE f{};
  f.dbch_size = sizeof f;
  f.dbch_devicetype = plat::DBT_DEVTYP_HANDLE;
  f.dbch_handle = device;
  return f;
}

DeviceEvent disk(DeviceEvent::Kind kind, const plat::GUID& cls, std::string path) {
  DeviceEvent e{};
  e.kind = kind;
  e.interface_class = cls;
  e.device_path = std::move(path);
  return e;
}

DeviceEvent driver_event(std::uint32_t kind, std::string nqn) {
  DeviceEvent e{};
  e.kind = DeviceEvent::Kind::DriverCustom;
  e.custom_kind = kind;
  e.nqn = std::move(nqn);
  return e;
}

DeviceEvent power(std::uint32_t code) {
  DeviceEvent e{};
  e.kind = DeviceEvent::Kind::Power;
  e.power_event = code;
  return e;
}

class Notifications : public sim_test::FreshRoot {
 protected:
  // The hub is a shared instance. Clearing both injected errors here also covers a test that left
  // early through a failed ASSERT.
  void TearDown() override {
    sim::NotificationHub::instance().fail_registration(sim::NotifyFilter::DeviceInterface, 0);
    sim::NotificationHub::instance().fail_registration(sim::NotifyFilter::Handle, 0);
  }
};

TEST_F(Notifications, AServiceReceivesDiskEventsOfItsClassAndPowerEvents) {
  // Declared before the service, so it is destroyed after it: the service's destructor still sends
  // a STOP through the callback that refers to this inbox.
  Inbox inbox;
  sim_test::InProcessService service([&](plat::DWORD control, plat::DWORD type, void* data) {
    // STOP is part of ending the service and not an event under test, so it is left out.
    if (control != plat::SERVICE_CONTROL_STOP) inbox.add(decode(control, type, data));
  });
  auto filter = interface_filter(plat::GUID_DEVINTERFACE_DISK);
  // The constructor waits for the service to be RUNNING, and the status handle is set before that
  // state is reported.
  plat::HDEVNOTIFY n = plat::RegisterDeviceNotificationW(service.status_handle(), &filter,
                                                         plat::DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(n, nullptr);

  const std::string path = R"(\\?\scsi#disk&ven_nvme&prod_x#4&1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})";
  // Posted first on purpose: if the filter let the foreign class through, it would take the first
  // place in the list and upset the comparison.
  sim::post_device_event(disk(DeviceEvent::Kind::DiskArrival, kOtherClass, "other"));
  sim::post_device_event(disk(DeviceEvent::Kind::DiskArrival, plat::GUID_DEVINTERFACE_DISK, path));
  sim::post_device_event(disk(DeviceEvent::Kind::DiskRemoval, plat::GUID_DEVINTERFACE_DISK, path));
  // No registration covers power events; the service gets them because it accepts power controls.
  sim::post_device_event(power(plat::PBT_APMSUSPEND));
  const std::vector<Seen> seen = inbox.wait_for(3);

  const std::vector<Seen> expected = {
      note(plat::SERVICE_CONTROL_DEVICEEVENT, plat::DBT_DEVICEARRIVAL),
      note(plat::SERVICE_CONTROL_DEVICEEVENT, plat::DBT_DEVICEREMOVECOMPLETE),
      note(plat::SERVICE_CONTROL_POWEREVENT, plat::PBT_APMSUSPEND)};
  ASSERT_EQ(seen, expected);
  // The first two entries are the device events; the power event at index 2 has no record to
  // check.
  for (int i : {0, 1}) {
    EXPECT_EQ(seen[i].device_type, plat::DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(seen[i].guid, plat::GUID_DEVINTERFACE_DISK);
    EXPECT_EQ(seen[i].path, path);
    // 28 bytes come before the name, then two for each UTF-16 unit and its closing zero. The path
    // is ASCII, so its byte count equals its count of units; a path of five characters would give
    // 28 + 12 = 40.
    EXPECT_EQ(seen[i].record_size, 28 + (path.size() + 1) * 2);
  }
  EXPECT_TRUE(plat::UnregisterDeviceNotification(n));
}

TEST_F(Notifications, ADriverEventArrivesWithItsNqnAsSent) {
  Inbox inbox;
  sim_test::InProcessService service([&](plat::DWORD control, plat::DWORD type, void* data) {
    if (control == plat::SERVICE_CONTROL_DEVICEEVENT) inbox.add(decode(control, type, data));
  });
  auto filter = handle_filter(kDriverHandle);
  plat::HDEVNOTIFY n = plat::RegisterDeviceNotificationW(service.status_handle(), &filter,
                                                         plat::DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(n, nullptr);

  struct Sent { std::uint32_t kind; std::string nqn; };
  // The kinds differ as well as the texts, so a mixed-up order would show. The last NQN is 24
  // characters of prefix and 199 of filling, 223 in all.
  const Sent sent[] = {
      {0, "nqn.2014-08.org.nvmexpress:uuid:1b4e28ba   "},  // trailing blanks stay
      {1, ""},
      {3, "nqn.2021-05.com.example:" + std::string(199, 'x')},  // 223 bytes, the longest NQN
  };
  for (const Sent& s : sent) sim::post_device_event(driver_event(s.kind, s.nqn));
  const std::vector<Seen> seen = inbox.wait_for(std::size(sent));
  ASSERT_EQ(seen.size(), std::size(sent));
  // The events must arrive in the order they were posted, so entry i is compared with sent[i].
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event_type, plat::DBT_CUSTOMEVENT);
    EXPECT_EQ(seen[i].device_type, plat::DBT_DEVTYP_HANDLE);
    EXPECT_EQ(seen[i].guid, sim::kDriverEventGuid);
    EXPECT_EQ(seen[i].handle, kDriverHandle);
    // The record names the registration it answers, so a recipient that holds several can tell
    // them apart.
    EXPECT_EQ(seen[i].registration, n);
    EXPECT_EQ(seen[i].name_offset, -1);
    EXPECT_EQ(seen[i].kind, static_cast<std::int32_t>(sent[i].kind));
    EXPECT_EQ(seen[i].nqn, sent[i].nqn);
    // Fixed part, kind, text and closing zero: the empty NQN gives 57 bytes and the longest 280.
    EXPECT_EQ(seen[i].record_size, 52 + 4 + sent[i].nqn.size() + 1);
  }
  EXPECT_TRUE(plat::UnregisterDeviceNotification(n));
}

// A window on a thread of its own that pumps its messages until WM_QUIT and
// records what its procedure receives.
class WindowThread {
 public:
  // The window is created on the new thread because a window's messages go to the thread that made
  // it. The constructor returns once that thread has published the handle.
  WindowThread() {
    thread_ = std::thread([this] {
      // Several tests build a WindowThread in one process, but the class name may be registered
      // just once; the static initializer runs a single time, even with threads racing for it.
      static const bool registered = [] {
        plat::WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &procedure;
        wc.lpszClassName = u"SimTestWindow";
        return plat::RegisterClassExW(&wc) != 0;
      }();
      EXPECT_TRUE(registered);
      plat::HWND w = plat::CreateWindowExW(0, u"SimTestWindow", u"", plat::WS_THICKFRAME,
                                           plat::CW_USEDEFAULT, plat::CW_USEDEFAULT,
                                           plat::CW_USEDEFAULT, plat::CW_USEDEFAULT, nullptr,
                                           nullptr, plat::GetModuleHandleW(nullptr), nullptr);
      // Set before the handle is published, so a notification that a test causes through `window`
      // finds the inbox in place.
      t_inbox = &inbox;
      window_.set_value(w);
      plat::MSG msg;
      // GetMessageW returns 0 for WM_QUIT and a negative value on an error; both end the loop.
      while (plat::GetMessageW(&msg, w, 0, 0) > 0) {
        plat::TranslateMessage(&msg);
        plat::DispatchMessageW(&msg);
      }
    });
    // Blocks until the window exists, so that tests can register it straight away.
    window = window_.get_future().get();
  }
  ~WindowThread() {
    // The quit message ends the loop and join waits for the thread, so the procedure cannot touch
    // `inbox` once the members are destroyed.
    plat::PostMessageW(window, plat::WM_QUIT, 0, 0);
    thread_.join();
  }

  plat::HWND window = nullptr;
  Inbox inbox;

 private:
  // The procedure runs on the window's own thread.
  static inline thread_local Inbox* t_inbox = nullptr;

  // A window procedure is a plain function without an object. The thread-local pointer leads it to
  // the right inbox, even with several windows alive on different threads.
  static plat::LRESULT procedure(plat::HWND w, plat::UINT message, plat::WPARAM wparam,
                                 plat::LPARAM lparam) {
    // wparam carries the event type and lparam the record, if there is one. It is decoded here,
    // during the call, because a Seen keeps copies and not the record pointer.
    if (message == plat::WM_DEVICECHANGE || message == plat::WM_POWERBROADCAST)
      t_inbox->add(decode(message, static_cast<plat::DWORD>(wparam),
                          reinterpret_cast<const void*>(lparam)));
    return plat::DefWindowProcW(w, message, wparam, lparam);
  }

  std::promise<plat::HWND> window_;
  std::thread thread_;
};

TEST_F(Notifications, AHiddenWindowReceivesItsNotificationsInItsMessageLoop) {
  WindowThread console;
  auto disks = interface_filter(plat::GUID_DEVINTERFACE_DISK);
  auto driver = handle_filter(kDriverHandle);
  // One window holds two registrations, so one inbox shows both kinds of device event in order.
  plat::HDEVNOTIFY n1 = plat::RegisterDeviceNotificationW(console.window, &disks, plat::DEVICE_NOTIFY_WINDOW_HANDLE);
  plat::HDEVNOTIFY n2 = plat::RegisterDeviceNotificationW(console.window, &driver, plat::DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n1, nullptr);
  ASSERT_NE(n2, nullptr);

  sim::post_device_event(disk(DeviceEvent::Kind::DiskArrival, plat::GUID_DEVINTERFACE_DISK, "disk1"));
  sim::post_device_event(driver_event(0, "nqn.a"));
  // Windows get power broadcasts without registering, here as WM_POWERBROADCAST.
  sim::post_device_event(power(plat::PBT_APMRESUMESUSPEND));
  const std::vector<Seen> seen = console.inbox.wait_for(3);
  const std::vector<Seen> expected = {note(plat::WM_DEVICECHANGE, plat::DBT_DEVICEARRIVAL),
                                      note(plat::WM_DEVICECHANGE, plat::DBT_CUSTOMEVENT),
                                      note(plat::WM_POWERBROADCAST, plat::PBT_APMRESUMESUSPEND)};
  ASSERT_EQ(seen, expected);
  EXPECT_EQ(seen[0].path, "disk1");
  EXPECT_EQ(seen[1].nqn, "nqn.a");
  EXPECT_TRUE(plat::UnregisterDeviceNotification(n2));
  EXPECT_TRUE(plat::UnregisterDeviceNotification(n1));
}

TEST_F(Notifications, NothingArrivesAfterUnregistrationNotEvenWhatWasQueued) {
  // The target window belongs to this thread, which does not take its messages
  // until the end; a witness window on another thread tells when the hub has
  // handed out everything posted before a power event.
  WindowThread witness;
  // Static because the window procedure below is a lambda without captures, as a function pointer
  // requires.
  static Inbox target_inbox;
  static const bool registered = [] {
    plat::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = u"SimTestTarget";
    wc.lpfnWndProc = [](plat::HWND w, plat::UINT message, plat::WPARAM wparam, plat::LPARAM lparam) {
      if (message == plat::WM_DEVICECHANGE || message == plat::WM_POWERBROADCAST)
        target_inbox.add(decode(message, static_cast<plat::DWORD>(wparam), reinterpret_cast<const void*>(lparam)));
      return plat::DefWindowProcW(w, message, wparam, lparam);
    };
    return plat::RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  // The inbox outlives a run of the test, so a repeated run in the same process must not find the
  // earlier entries.
  target_inbox.clear();
  // Created on the test thread, so its messages wait until this thread asks for them.
  plat::HWND target = plat::CreateWindowExW(0, u"SimTestTarget", u"", 0, 0, 0, 0, 0, nullptr,
                                            nullptr, nullptr, nullptr);
  ASSERT_NE(target, nullptr);
  auto disks = interface_filter(plat::GUID_DEVINTERFACE_DISK);
  plat::HDEVNOTIFY n = plat::RegisterDeviceNotificationW(target, &disks, plat::DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);

  // The witness has no registration for disks, so the first thing it can receive is the power
  // event behind this arrival.
  sim::post_device_event(disk(DeviceEvent::Kind::DiskArrival, plat::GUID_DEVINTERFACE_DISK, "queued"));
  sim::post_device_event(power(plat::PBT_APMSUSPEND));
  witness.inbox.wait_for(1);  // the arrival is in the target's queue now
  // The arrival is queued but not yet taken; unregistering has to withdraw it as well.
  ASSERT_TRUE(plat::UnregisterDeviceNotification(n));
  EXPECT_FALSE(plat::UnregisterDeviceNotification(n));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  // The second case: an event posted after the registration has ended.
  sim::post_device_event(disk(DeviceEvent::Kind::DiskArrival, plat::GUID_DEVINTERFACE_DISK, "later"));
  sim::post_device_event(power(plat::PBT_APMRESUMESUSPEND));
  // Two power events have now reached the witness, so the hub is past the "later" arrival too.
  witness.inbox.wait_for(2);

  // Take the target's messages until both power broadcasts ran (a broadcast may
  // reach the witness before the target): nothing else may have stayed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // wait_for(0) just takes a snapshot; a real wait here would block the thread that has to run the
  // target's procedure. The deadline ends the loop if a broadcast is lost.
  while (target_inbox.wait_for(0).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Gives GetMessageW something to return, so it cannot block when no broadcast is waiting.
    ASSERT_TRUE(plat::PostMessageW(target, plat::WM_USER, 0, 0));
    plat::MSG msg;
    // The broadcasts reach the procedure inside this call and are not handed back as messages, so
    // nothing is dispatched here and the message returned is the WM_USER just posted.
    ASSERT_EQ(plat::GetMessageW(&msg, target, 0, 0), 1);
    EXPECT_EQ(msg.message, plat::WM_USER);
  }
  const std::vector<Seen> expected = {note(plat::WM_POWERBROADCAST, plat::PBT_APMSUSPEND),
                                      note(plat::WM_POWERBROADCAST, plat::PBT_APMRESUMESUSPEND)};
  // The exact list matters: a withdrawn arrival that still got through would add a WM_DEVICECHANGE
  // entry.
  EXPECT_EQ(target_inbox.wait_for(0), expected);
  EXPECT_TRUE(plat::DestroyWindow(target));
}

TEST_F(Notifications, RegistrationsCanFailAndAreChecked) {
  WindowThread console;
  auto disks = interface_filter(plat::GUID_DEVINTERFACE_DISK);
  auto driver = handle_filter(kDriverHandle);
  auto no_handle = handle_filter(plat::INVALID_HANDLE_VALUE);
  // Just a header, with a device type that the registration does not support.
  plat::DEV_BROADCAST_HDR unknown{sizeof unknown, 2, 0};
  sim::NotificationHub& hub = sim::NotificationHub::instance();

  struct Case {
    const char* what;
    void* filter;
    plat::HANDLE recipient;
    plat::DWORD flags;
    plat::DWORD error;  // 0: registers
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      plat::HDEVNOTIFY n = plat::RegisterDeviceNotificationW(c.recipient, c.filter, c.flags);
      // A successful registration is undone at once, so the cases do not affect one another.
      if (c.error == 0) {
        EXPECT_NE(n, nullptr) << c.what;
        EXPECT_TRUE(plat::UnregisterDeviceNotification(n)) << c.what;
      } else {
        EXPECT_EQ(n, nullptr) << c.what;
        // Read right after the failed call, before another platform call can replace the error.
        EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
      }
    }
  };
  const plat::HANDLE window = console.window;
  // The injected error belongs to one filter type. The handle case beside it shows that the other
  // type still registers, and the next block tests the reverse.
  hub.fail_registration(sim::NotifyFilter::DeviceInterface, plat::ERROR_NOT_ENOUGH_MEMORY);
  run({{"interface knob", &disks, window, 0, plat::ERROR_NOT_ENOUGH_MEMORY},
       {"handle unaffected", &driver, window, 0, 0}});
  hub.fail_registration(sim::NotifyFilter::DeviceInterface, 0);
  hub.fail_registration(sim::NotifyFilter::Handle, plat::ERROR_ACCESS_DENIED);
  run({{"handle knob", &driver, window, 0, plat::ERROR_ACCESS_DENIED},
       {"interface unaffected", &disks, window, 0, 0}});
  // Both errors are lifted before the next cases, so their failures come from the arguments alone.
  hub.fail_registration(sim::NotifyFilter::Handle, 0);
  // Each case spoils one part of the request: the filter's type, its presence, its device handle,
  // the window, or the kind of recipient. The last one claims a service recipient while none runs.
  run({{"unknown filter type", &unknown, window, 0, plat::ERROR_INVALID_DATA},
       {"no filter", nullptr, window, 0, plat::ERROR_INVALID_PARAMETER},
       {"invalid device handle", &no_handle, window, 0, plat::ERROR_INVALID_HANDLE},
       {"no such window", &disks, reinterpret_cast<plat::HANDLE>(std::uintptr_t{0x99}), 0,
        plat::ERROR_INVALID_WINDOW_HANDLE},
       {"no running service", &disks, window, plat::DEVICE_NOTIFY_SERVICE_HANDLE,
        plat::ERROR_INVALID_HANDLE}});
}

}  // namespace
