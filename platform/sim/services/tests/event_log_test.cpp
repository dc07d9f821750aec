/*
 * Writes entries through the Windows event log calls and reads them back through sim::EventLog,
 * which shows that strings, binary data, category and id survive the trip through the log file
 * below the fresh root. A second test injects a failure to register.
 */
#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "platform/sim/services/event_log.h"
#include "platform/win32_eventlog.h"

namespace {

class EventLog : public sim_test::FreshRoot {};

TEST_F(EventLog, ReportsAreAppendedToTheMachinesLog) {
  plat::HANDLE source = plat::RegisterEventSourceW(nullptr, u"DravoServer");
  ASSERT_NE(source, nullptr);
  // The strings go in as UTF-16 and are expected back as UTF-8, which the non-ASCII text in
  // `second` puts to the test.
  plat::LPCWSTR first[] = {u"DravoServer", u"StartServiceCtrlDispatcher failed with 1063"};
  plat::LPCWSTR second[] = {u"Ünïcode text"};
  plat::BYTE data[] = {0xDE, 0xAD};
  // The 2 and the 0 are the number of strings and of data bytes; the next report passes one string
  // and two bytes.
  ASSERT_TRUE(plat::ReportEventW(source, plat::EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0,
                                 first, nullptr));
  ASSERT_TRUE(plat::ReportEventW(source, plat::EVENTLOG_WARNING_TYPE, 3, 7, nullptr, 1, sizeof data,
                                 second, data));
  ASSERT_TRUE(plat::DeregisterEventSource(source));
  // The source is closed, so this report must fail and add no entry; the count of two below
  // confirms it.
  EXPECT_FALSE(plat::ReportEventW(source, plat::EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);

  EXPECT_TRUE(std::filesystem::exists(root_ / "eventlog" / "Application.jsonl"));
  const std::vector<sim::EventLogEntry> entries = sim::EventLog::instance().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "DravoServer");
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].event_id, 0xC0020001u);
  EXPECT_EQ(entries[0].strings,
            (std::vector<std::string>{"DravoServer", "StartServiceCtrlDispatcher failed with 1063"}));
  EXPECT_FALSE(entries[0].time.empty());
  EXPECT_EQ(entries[1].category, 3);
  EXPECT_EQ(entries[1].strings, std::vector<std::string>{"Ünïcode text"});
  EXPECT_EQ(entries[1].data, (std::vector<std::uint8_t>{0xDE, 0xAD}));
}

TEST_F(EventLog, ASourceThatCannotBeRegisteredWritesNothing) {
  sim::EventLog::instance().fail_register_source(plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::RegisterEventSourceW(nullptr, u"DravoServer"), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  // The log is a shared instance, so the injected error is lifted before the test ends.
  sim::EventLog::instance().fail_register_source(0);
  EXPECT_TRUE(sim::EventLog::instance().entries().empty());
}

}  // namespace
