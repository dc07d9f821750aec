// The event log: events (a catalogue code and a few named values) kept in the
// SQLite database event.db, table "events_v2", and written to the server log
// as readable messages when they are logged.
//
// One instance per process, created on first use under the singleton lock; its
// release is pushed onto the shutdown cleaner. The service opens it at start
// and hands it to the objects that log events (server/drive/drive_services.h);
// they log nothing when handed none. The one SQLite connection runs in
// serialized mode and is shared by every thread; the catalogue maps are
// read-only after construction, so every method may be called from any thread.
//
//   if (events_) events_->log_event(20009, {{"dg_id", std::to_string(dg_id)}});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/store/event_catalogue.h"

struct sqlite3;

// One stored event as listed.
struct EventRecord {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t severity = 0;
  std::uint32_t message_version = 0;
  std::int32_t event_type = 0;
  std::map<std::string, std::string> event_keys;
};

class DravoEventDB {
 public:
  // The process-wide store, or empty when the database or the catalogue cannot
  // be set up; a failed call leaves nothing behind and the next one tries again.
  static std::shared_ptr<DravoEventDB> instance();

  ~DravoEventDB();
  DravoEventDB(const DravoEventDB&) = delete;
  DravoEventDB& operator=(const DravoEventDB&) = delete;

  // Logs the event's message and stores it. Returns 0, -2 for a code not in the
  // catalogue (nothing logged or stored), or the negated SQLite result code.
  int log_event(std::uint64_t code, const std::map<std::string, std::string>& keys);

  // Replaces `out` with the events of at least `min_severity` whose epoch lies
  // in [from_epoch, to_epoch], in ascending id. Returns 0 or the negated SQLite
  // result code (-4 when stored keys are not a JSON object; `out` then holds
  // the events read before).
  int list_events(std::uint64_t from_epoch, std::uint64_t to_epoch, std::int32_t min_severity,
                  std::vector<EventRecord>& out);

  // The number of stored events, or the negated SQLite result code.
  int count_events();

  // Deletes the events older than `older_than_epoch` (when positive), then all
  // but the `keep` newest (keep 0: all; below 0: all but 1000). Newest means
  // epoch descending, then id descending. Returns 0 or the negated SQLite code.
  int purge_events(std::int64_t older_than_epoch, std::int32_t keep);

  // The catalogue by event name, for the catalogue operation.
  const std::map<std::string, dvapi::EventJsonEntity>& event_names() const {
    return catalogue_.by_name;
  }

 private:
  DravoEventDB(sqlite3* db, EventCatalogue catalogue);

  // Creates "events_v2" and copies the legacy "events" rows into it, in one
  // transaction. Returns 0 or -1 (nothing created).
  static int create_events_table(sqlite3* db);

  sqlite3* const db_;              // owned; closed by the destructor
  const EventCatalogue catalogue_;
};
