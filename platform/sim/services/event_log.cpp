/*
 * Keeps the simulated event log as a file of JSON lines and puts the Win32 event calls on top of
 * it. A source name is traded for a handle first; each report then looks the name up by that
 * handle, stamps the time and appends one line. The mutex guards the handle table and the injected
 * failure but not the file, which is read and appended to without it. The platform functions at
 * the end turn wide text to UTF-8 and error numbers into last errors.
 */
#include "platform/sim/services/event_log.h"

#include <chrono>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sim/services/last_error.h"
#include "platform/sim/services/state_files.h"
#include "platform/sim/wide_text.h"

namespace sim {
namespace {

std::filesystem::path log_file() { return state_dir("eventlog") / "Application.jsonl"; }

std::string utc_now() {
  // Floored, not rounded, so a stamp is never later than the clock it was read from.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

}  // namespace

EventLog& EventLog::instance() {
  static EventLog log;
  return log;
}

void EventLog::fail_register_source(plat::DWORD error) {
  AnnotatedLock lock(mutex_);
  register_failure_ = error;
}

// Takes no lock because it touches only the file, not the sources or the injected failure.
std::vector<EventLogEntry> EventLog::entries() const {
  std::string text;
  std::vector<EventLogEntry> out;
  // A log that can't be read gives an empty list, just like a log without entries.
  if (read_file(log_file(), text) < 0) return out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a bad line comes back as a discarded value instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line cut short by a crash
    EventLogEntry e;
    // A member the line lacks takes the default given here, so the rest of the entry is still
    // returned.
    e.time = j.value("time", "");
    e.source = j.value("source", "");
    e.type = j.value("type", plat::WORD{0});
    e.category = j.value("category", plat::WORD{0});
    e.event_id = j.value("event_id", plat::DWORD{0});
    e.strings = j.value("strings", std::vector<std::string>{});
    e.data = hex_bytes(j.value("data", ""));
    out.push_back(std::move(e));
  }
  return out;
}

plat::DWORD EventLog::register_source(std::string source, plat::HANDLE* handle) {
  if (source.empty()) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  // The injected error stays in force for later calls too, until it is set to 0.
  if (register_failure_) return register_failure_;
  *handle = sources_.add<plat::HANDLE>(std::move(source));
  return plat::NO_ERROR;
}

plat::DWORD EventLog::report(plat::HANDLE handle, EventLogEntry entry) {
  {
    // The name is copied while the lock is held, since the found pointer leads into the table and
    // another thread could deregister the source. The file is written after the lock is released.
    AnnotatedLock lock(mutex_);
    const std::string* source = sources_.find(handle);
    if (!source) return plat::ERROR_INVALID_HANDLE;
    // Replaces whatever source the caller filled in; the caller's time is likewise ignored in
    // favour of the current one.
    entry.source = *source;
  }
  const nlohmann::json j = {{"time", utc_now()},           {"source", entry.source},
                            {"type", entry.type},          {"category", entry.category},
                            {"event_id", entry.event_id},  {"strings", entry.strings},
                            {"data", hex_text(entry.data)}};
  return append_line(log_file(), j.dump()) == 0 ? plat::NO_ERROR : plat::ERROR_GEN_FAILURE;
}

plat::DWORD EventLog::deregister_source(plat::HANDLE handle) {
  AnnotatedLock lock(mutex_);
  return sources_.remove(handle) ? plat::NO_ERROR : plat::ERROR_INVALID_HANDLE;
}

}  // namespace sim

namespace plat {

HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name) {
  // Null and an empty name both mean this machine; another server name is refused.
  if (server_name && *server_name) return sim::fail_with<HANDLE>(ERROR_INVALID_NAME, nullptr);
  HANDLE handle = nullptr;
  const DWORD error =
      sim::EventLog::instance().register_source(sim::to_utf8(sim::wide_view(source_name)), &handle);
  return error ? sim::fail_with<HANDLE>(error, nullptr) : handle;
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID /*user_sid*/,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, LPVOID raw_data) {
  // A count without its array is refused before the code below reads through the pointer. A null
  // array with a count of 0 is accepted.
  if ((num_strings && !strings) || (data_size && !raw_data))
    return sim::fail_with<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  sim::EventLogEntry entry;
  entry.type = type;
  entry.category = category;
  entry.event_id = event_id;
  for (WORD i = 0; i < num_strings; ++i) entry.strings.push_back(sim::to_utf8(sim::wide_view(strings[i])));
  const auto* data = static_cast<const std::uint8_t*>(raw_data);
  entry.data.assign(data, data + data_size);
  return sim::result_of(sim::EventLog::instance().report(event_log, std::move(entry)));
}

BOOL DeregisterEventSource(HANDLE event_log) {
  return sim::result_of(sim::EventLog::instance().deregister_source(event_log));
}

}  // namespace plat
