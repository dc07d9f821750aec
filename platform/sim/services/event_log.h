// The machine's Windows event log: every report is one JSON line appended to
// <root>/eventlog/Application.jsonl, readable by any process on the machine.
//
//   sim::EventLog::instance().fail_register_source(plat::ERROR_ACCESS_DENIED);
//   for (const sim::EventLogEntry& e : sim::EventLog::instance().entries()) ...
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/handle_table.h"
#include "platform/win32_eventlog.h"

namespace sim {

struct EventLogEntry {
  std::string time;  // UTC, ISO 8601
  std::string source;
  plat::WORD type = 0;
  plat::WORD category = 0;
  plat::DWORD event_id = 0;
  std::vector<std::string> strings;  // UTF-8
  std::vector<std::uint8_t> data;
};

class EventLog {
 public:
  static EventLog& instance();

  // Makes RegisterEventSourceW fail with `error` until cleared with 0.
  void fail_register_source(plat::DWORD error);
  // Every entry of the log, oldest first.
  std::vector<EventLogEntry> entries() const;

  // The platform calls; Win32 error numbers.
  plat::DWORD register_source(std::string source, plat::HANDLE* handle);
  plat::DWORD report(plat::HANDLE handle, EventLogEntry entry);
  plat::DWORD deregister_source(plat::HANDLE handle);

 private:
  EventLog() = default;

  mutable AnnotatedMutex mutex_;
  HandleTable<std::string> sources_ DRAVO_GUARDED_BY(mutex_){0xE0010};  // source names
  plat::DWORD register_failure_ DRAVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace sim
