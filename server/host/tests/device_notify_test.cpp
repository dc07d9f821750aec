// Decoding of the broadcast records the notification hub builds, outside a
// server run (no core): what is logged, and what is ignored without a word.
#include <gtest/gtest.h>

#include "platform/sim/services/broadcast_records.h"
#include "platform/win32_interface_classes.h"
#include "server/host/console_device_thread.h"
#include "server/host/device_notify.h"
#include "server/hw/tests/log_capture.h"

namespace {

constexpr const char* kDiskPath =
    "\\\\?\\scsi#disk&ven_nvme&prod_model#4&1&0&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

TEST(DeviceNotify, AnInterfaceRecordYieldsItsPathAndShortOrForeignRecordsNothing) {
  hw_test::LogCapture log;
  auto arrival = sim::device_interface_record(plat::GUID_DEVINTERFACE_DISK, kDiskPath);
  HandleDeviceEvent(plat::DBT_DEVICEARRIVAL, arrival.data());
  EXPECT_EQ(log.count(std::string("debug HandleDeviceEvent: evType 32768 devpath ") + kDiskPath), 1);

  // A size that ends inside the path cuts it there, never reading beyond.
  auto cut = arrival;
  reinterpret_cast<plat::DEV_BROADCAST_HDR*>(cut.data())->dbch_size = 28 + 2 * 4;
  HandleDeviceEvent(plat::DBT_DEVICEREMOVECOMPLETE, cut.data());
  EXPECT_EQ(log.count("debug HandleDeviceEvent: evType 32772 devpath \\\\?\\"), 1);

  const std::size_t lines = log.lines().size();
  auto driver_event = sim::driver_event_record(nullptr, nullptr, 0, "nqn.test:x");
  auto short_event = driver_event;
  reinterpret_cast<plat::DEV_BROADCAST_HDR*>(short_event.data())->dbch_size = 55;
  HandleDeviceEvent(plat::DBT_CUSTOMEVENT, short_event.data());
  auto foreign = driver_event;
  reinterpret_cast<plat::DEV_BROADCAST_HANDLE*>(foreign.data())->dbch_eventguid =
      plat::GUID_DEVINTERFACE_DISK;
  HandleDeviceEvent(plat::DBT_CUSTOMEVENT, foreign.data());
  HandleDeviceEvent(plat::DBT_CUSTOMEVENT, nullptr);
  ConsoleWndProc(nullptr, plat::WM_DEVICECHANGE, plat::DBT_DEVNODES_CHANGED, 0);
  EXPECT_EQ(log.lines().size(), lines);
}

TEST(DeviceNotify, PowerEventsLogOnlySuspendAndResume) {
  hw_test::LogCapture log;
  ConsoleWndProc(nullptr, plat::WM_POWERBROADCAST, plat::PBT_APMSUSPEND, 0);
  HandlePowerEvent(plat::PBT_APMRESUMESUSPEND);
  HandlePowerEvent(plat::PBT_APMPOWERSTATUSCHANGE);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug HandlePowerEvent PBT_APMSUSPEND",
                                                   "debug HandlePowerEvent PBT_APMRESUMESUSPEND"}));
}

}  // namespace
