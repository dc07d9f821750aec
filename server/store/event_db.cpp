/*
 * Keeps the event log in one SQLite table, a row per event with its code, severity, time in
 * seconds and placeholder values as JSON. The first request opens the database under the singleton
 * lock, creates the table with any legacy rows copied in, and loads the catalogue; later requests
 * share that object. Logging looks the code up in the catalogue, writes the formatted message to
 * the log and stores only the values and the message version. Each operation holds the
 * connection's mutex until its result or error has been read, and reports failure as a negative
 * number.
 */
#include "server/store/event_db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "platform/paths.h"
#include "server/base/process_singletons.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/sys/protected_files.h"
#include "server/store/planted_journal.h"
#include <cerrno>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The only text pasted into SQL; every value is bound.
constexpr const char* kTable = "events_v2";
// AUTOINCREMENT keeps SQLite from giving a purged row's id to a later event, so ids go on rising
// across purges.
const std::string kCreateTableSql =
    std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
    " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT NULL,"
    "  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,"
    "  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";
constexpr const char* kTableCountSql =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;";
constexpr const char* kLegacyCountSql =
    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='events';";
constexpr const char* kLegacySelectSql =
    "SELECT epoch, severity, component_type, component_id, detail FROM events;";
const std::string kInsertSql = std::string("INSERT INTO ") + kTable +
                               " (epoch, severity, message_version, event_type, event_keys)"
                               " VALUES (?, ?, ?, ?, ?);";
// Both time bounds are inclusive. Ordering by id gives the order of insertion, which differs from
// time order if the clock was set back.
const std::string kListSql = std::string("SELECT id, epoch, severity, message_version, event_type, event_keys FROM ") +
                             kTable + " WHERE severity >= ? AND epoch >= ? AND epoch <= ? ORDER BY id;";
const std::string kCountSql = std::string("SELECT COUNT(*) FROM ") + kTable + ";";
// A row exactly at the bound stays.
const std::string kPurgeOlderSql = std::string("DELETE FROM ") + kTable + " WHERE epoch < ?;";
const std::string kPurgeAllSql = std::string("DELETE FROM ") + kTable + ";";
// The newest rows by time stay, and the higher id wins within the same second. Keeping 2 of the
// rows with ids 1, 2, 3 and epochs 5, 7, 7 deletes row 1.
const std::string kPurgeKeepSql = std::string("DELETE FROM ") + kTable + " WHERE id NOT IN (SELECT id FROM " +
                                  kTable + " ORDER BY epoch DESC, id DESC LIMIT ?);";
constexpr int kDefaultKeep = 1000;

std::shared_ptr<DravoEventDB> event_db_instance DRAVO_GUARDED_BY(singleton_lock());

// Finalizes on each way out of a function. A statement left open would make sqlite3_close refuse
// to close the connection.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

int prepare(sqlite3* db, const std::string& sql, Statement& statement) {
  // Stays null when the SQL does not compile, and the holder is then empty; callers go by the
  // result code.
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  statement.reset(raw);
  return rc;
}

// Runs a statement without results to its end.
int run_once(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Holds the connection's own mutex so that a result code and the error message
// read after it belong to the same statement, whichever thread runs next.
class ConnectionLock {
 public:
  // SQLite's connection mutex is recursive, so the SQLite calls made while this is held can enter
  // it again on the same thread.
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// Bounds above the largest stored epoch would turn negative when bound.
sqlite3_int64 bindable_epoch(std::uint64_t epoch) {
  // An upper bound of the largest 64-bit value, meant as no limit, becomes 2^63-1. Cast directly
  // it would be -1 and no event would match.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max());
  return static_cast<sqlite3_int64>(std::min(epoch, kMax));
}

// Compact JSON whatever the bytes: text that is not UTF-8 is stored with
// replacement characters rather than failing the event.
std::string compact_json(const ordered_json& value) {
  // The indent of -1 puts everything on one line. The default error handler would throw on invalid
  // UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string column_text(sqlite3_stmt* statement, int column) {
  // A NULL column gives a null pointer, read here as empty text. The text is copied because
  // SQLite's buffer lasts only until the statement moves on.
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// C-style number parsing of a column's text (0x hexadecimal, leading 0 octal).
std::uint64_t column_number(sqlite3_stmt* statement, int column) {
  // A NULL or non-numeric column reads as 0.
  return std::strtoull(column_text(statement, column).c_str(), nullptr, 0);
}

spdlog::level::level_enum log_level_of(std::int32_t severity) {
  switch (severity) {
    case 10: return spdlog::level::info;
    case 20: return spdlog::level::warn;
    case 30:
    case 40:
    case 50: return spdlog::level::err;
    default: return spdlog::level::debug;
  }
}

// Stored keys back as a map: string members decoded, any other member as its
// compact JSON. False with the parser's message when the text is no JSON object.
bool parse_event_keys(const std::string& text, std::map<std::string, std::string>& keys,
                      std::string& error) {
  json document;
  try {
    // Empty text does not parse either, so a row whose keys are NULL is reported as an error.
    document = json::parse(text);
  } catch (const json::parse_error& failure) {
    error = failure.what();
    return false;
  }
  if (!document.is_object()) {
    error = "event keys are not a JSON object";
    return false;
  }
  // A stored number 5 comes back as the text "5", and a nested object as its JSON text.
  for (const auto& [name, value] : document.items())
    keys[name] = value.is_string() ? value.get<std::string>() : compact_json(value);
  return true;
}

// Copies every legacy row into the new table. Returns SQLITE_OK or the failing
// step's result code.
int copy_legacy_rows(sqlite3* db) {
  Statement select;
  Statement insert;
  int rc = prepare(db, kLegacySelectSql, select);
  if (rc == SQLITE_OK) rc = prepare(db, kInsertSql, insert);
  if (rc != SQLITE_OK) return rc;
  // `rc` serves both statements: the insert's result overwrites it inside the loop, and the next
  // select step sets it again before it is tested.
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    ordered_json keys = ordered_json::object();
    // These three columns have no counterpart in the new table, so they live on as event keys.
    keys["component_type"] = column_text(select.get(), 2);
    keys["component_id"] = column_text(select.get(), 3);
    keys["detail"] = column_text(select.get(), 4);
    const std::string keys_text = compact_json(keys);
    // A statement that has been stepped must be reset before it takes new values. All five
    // parameters are bound again below, so nothing carries over from the previous row.
    sqlite3_reset(insert.get());
    // Epoch and severity are taken over as stored, a NULL included.
    sqlite3_bind_value(insert.get(), 1, sqlite3_column_value(select.get(), 0));
    sqlite3_bind_value(insert.get(), 2, sqlite3_column_value(select.get(), 1));
    sqlite3_bind_int(insert.get(), 3, 0);
    sqlite3_bind_int(insert.get(), 4, 0);  // the catalogue's legacy event
    // SQLite takes its own copy, because the binding outlasts `keys_text`, which ends with this
    // pass of the loop.
    sqlite3_bind_text(insert.get(), 5, keys_text.c_str(), -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(insert.get());
    if (rc != SQLITE_DONE) {
      spdlog::error("Failed to migrate event: {}", sqlite3_errmsg(db));
      return rc;
    }
  }
  // The loop also ends when the select itself fails, and that code is passed on. A legacy table
  // without rows counts as success.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The single count of a query whose one parameter (if any) is `name`.
int count_tables(sqlite3* db, const char* sql, const char* name, sqlite3_int64& count) {
  Statement statement;
  int rc = prepare(db, sql, statement);
  if (rc != SQLITE_OK) return rc;
  if (name) sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC);
  rc = sqlite3_step(statement.get());
  // A count query yields one row even when nothing matches, so any other result is an error and
  // `count` is left as it was.
  if (rc != SQLITE_ROW) return rc;
  count = sqlite3_column_int64(statement.get(), 0);
  return SQLITE_OK;
}

}  // namespace

DravoEventDB::DravoEventDB(sqlite3* db, EventCatalogue catalogue)
    : db_(db), catalogue_(std::move(catalogue)) {}

// Statements live only inside the methods that run them, so none is open when the connection
// closes.
DravoEventDB::~DravoEventDB() { sqlite3_close(db_); }

std::shared_ptr<DravoEventDB> DravoEventDB::instance() {
  SingletonLockGuard lock(singleton_lock());
  if (event_db_instance) return event_db_instance;

  // SQLite would create the file for anyone to read; its journals take the
  // file's mode. Neither open follows a link planted as the file.
  create_protected_file(get_event_db_path());
  // Has to come before the open, because SQLite takes up a journal lying beside the file when it
  // first reads the database.
  set_aside_planted_journal(get_event_db_path());
  sqlite3* db = nullptr;
  // The full-mutex mode lets threads share this connection and gives ConnectionLock a mutex to
  // hold.
  const int open_rc =
      sqlite3_open_v2(plat::host_path(get_event_db_path()).c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                          SQLITE_OPEN_NOFOLLOW,
                      nullptr);
  if (open_rc != SQLITE_OK) {
    spdlog::error("Failed to open event database: {}", open_rc);
    // A failed open can still hand back a connection that must be released; closing a null one
    // does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_int64 tables = 0;
  // SQLite reads the file only when the first statement needs it, so a file that is no database is
  // noticed here and not at the open.
  if (count_tables(db, kTableCountSql, kTable, tables) != SQLITE_OK) {
    spdlog::error("Table check failed: {}", sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  // A table that exists is taken as complete, since it is committed together with its copied rows.
  if (tables == 0 && create_events_table(db) < 0) {
    sqlite3_close(db);
    return nullptr;
  }
  EventCatalogue catalogue;
  // Until the object below is built nobody else owns `db`, so each failure has to close it by
  // hand.
  if (load_event_catalogue(catalogue) < 0) {
    sqlite3_close(db);
    return nullptr;
  }
  // From here the object owns the connection, and its destructor closes it.
  event_db_instance.reset(new DravoEventDB(db, std::move(catalogue)));
  // Runs after this call has released the lock, so it takes the lock itself. The connection closes
  // when the last holder lets go, which may be later than this reset.
  shutdown_cleaner().Push([] {
    SingletonLockGuard reset_lock(singleton_lock());
    event_db_instance.reset();
  });
  return event_db_instance;
}

int DravoEventDB::create_events_table(sqlite3* db) {
  // The new table and the copied rows appear together or not at all, so a
  // failed copy is tried again whole at the next start.
  if (run_once(db, "BEGIN;") != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    return -EPERM;
  }
  // Callers read sqlite3_errmsg before calling this, because the rollback is a statement of its
  // own and replaces the message.
  const auto roll_back = [db] {
    run_once(db, "ROLLBACK;");
    return -EPERM;
  };
  spdlog::info("Creating new {} table ...", kTable);
  if (run_once(db, kCreateTableSql) != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    return roll_back();
  }
  spdlog::info("Created new {} table", kTable);

  sqlite3_int64 legacy_tables = 0;
  if (count_tables(db, kLegacyCountSql, nullptr, legacy_tables) != SQLITE_OK) {
    spdlog::error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return roll_back();
  }
  if (legacy_tables == 0) {
    spdlog::debug("No legacy table 'events' found");
  } else {
    spdlog::info("Migrating data from table events ...");
    // The legacy table is left in place. Its rows are not copied again, because the next start
    // finds the new table and skips this function.
    if (copy_legacy_rows(db) != SQLITE_OK) {
      spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
      return roll_back();
    }
  }
  if (run_once(db, "COMMIT;") != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    // A failed commit can leave the transaction open, so it is ended explicitly.
    return roll_back();
  }
  if (legacy_tables != 0) spdlog::info("Migration completed");
  return 0;
}

int DravoEventDB::log_event(std::uint64_t code, const std::map<std::string, std::string>& keys) {
  // An unknown code is refused before anything is logged or stored. This -ENOENT is an errno
  // value, while the insert below fails with a negated SQLite code.
  const auto entry = catalogue_.by_code.find(code);
  if (entry == catalogue_.by_code.end()) {
    spdlog::error("Event type {} not found. Event will NOT be logged.", code);
    return -ENOENT;
  }
  const EventTypeInfo& info = entry->second;
  // Comes before the insert, so the message reaches the log even when the database refuses the
  // row.
  spdlog::log(log_level_of(info.severity), "{}", format_event_message(info.template_text, keys));

  ordered_json members = ordered_json::object();
  for (const auto& [name, value] : keys) members[name] = value;
  const std::string keys_text = compact_json(members);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());

  // Declared before the statement, so that on return the statement is finalized first and the
  // mutex released after it. Work that needs no connection is already done by now.
  ConnectionLock lock(db_);
  Statement insert;
  int rc = prepare(db_, kInsertSql, insert);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(insert.get(), 1, now.count());
    sqlite3_bind_int64(insert.get(), 2, info.severity);
    sqlite3_bind_int64(insert.get(), 3, static_cast<sqlite3_int64>(info.message_version));
    sqlite3_bind_int64(insert.get(), 4, static_cast<sqlite3_int64>(code));
    sqlite3_bind_text(insert.get(), 5, keys_text.c_str(), -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(insert.get());
  }
  // A failed prepare also leaves something other than SQLITE_DONE in `rc`, so this one test covers
  // both steps.
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to insert event: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

int DravoEventDB::list_events(std::uint64_t from_epoch, std::uint64_t to_epoch,
                              std::int32_t min_severity, std::vector<EventRecord>& out) {
  // Rows from an earlier call never mix with new ones. A listing that fails midway leaves the rows
  // read so far, so `out` is complete only when the result is 0.
  out.clear();
  ConnectionLock lock(db_);
  Statement select;
  int rc = prepare(db_, kListSql, select);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int(select.get(), 1, min_severity);
    sqlite3_bind_int64(select.get(), 2, bindable_epoch(from_epoch));
    sqlite3_bind_int64(select.get(), 3, bindable_epoch(to_epoch));
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      EventRecord record;
      record.id = column_number(select.get(), 0);
      record.epoch = column_number(select.get(), 1);
      record.severity = static_cast<std::uint32_t>(column_number(select.get(), 2));
      record.message_version = static_cast<std::uint32_t>(column_number(select.get(), 3));
      record.event_type = static_cast<std::int32_t>(column_number(select.get(), 4));
      std::string error;
      // One row with unreadable keys ends the whole listing; it is not skipped.
      if (!parse_event_keys(column_text(select.get(), 5), record.event_keys, error)) {
        spdlog::error("Parse event keys failed: {}", error);
        spdlog::error("Failed to list events: {}", sqlite3_errstr(SQLITE_ABORT));
        return -SQLITE_ABORT;
      }
      out.push_back(std::move(record));
    }
  }
  if (rc != SQLITE_DONE) {
    spdlog::error("Failed to list events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return 0;
}

// Returns the number of rows, or a negated SQLite code, so callers must test for a negative result
// first.
int DravoEventDB::count_events() {
  ConnectionLock lock(db_);
  Statement count;
  int rc = prepare(db_, kCountSql, count);
  if (rc == SQLITE_OK) rc = sqlite3_step(count.get());
  if (rc != SQLITE_ROW) {
    spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -rc;
  }
  return static_cast<int>(sqlite3_column_int64(count.get(), 0));
}

// Deletes by age first and then by number. Each delete takes effect on its own, so when the second
// fails the first stays done. With (0, -1) no age applies and the newest 1000 rows stay; with
// (100, 0) the table ends up empty.
int DravoEventDB::purge_events(std::int64_t older_than_epoch, std::int32_t keep) {
  ConnectionLock lock(db_);
  // Each caller passes its own binding step, which runs only after a successful prepare. A delete
  // returns no rows, so one step carries it out.
  const auto run = [this](const std::string& sql, const auto& bind) {
    Statement statement;
    int rc = prepare(db_, sql, statement);
    if (rc == SQLITE_OK) {
      bind(statement.get());
      rc = sqlite3_step(statement.get());
    }
    if (rc != SQLITE_DONE) {
      spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
      return -rc;
    }
    return 0;
  };
  // Zero or a negative bound means no limit by age.
  if (older_than_epoch > 0) {
    const int rc = run(kPurgeOlderSql, [older_than_epoch](sqlite3_stmt* statement) {
      sqlite3_bind_int64(statement, 1, older_than_epoch);
    });
    if (rc < 0) return rc;
  }
  if (keep == 0) return run(kPurgeAllSql, [](sqlite3_stmt*) {});
  // A negative number is replaced before it reaches SQLite, which reads a negative LIMIT as no
  // limit and would then delete nothing.
  const int kept = keep < 0 ? kDefaultKeep : keep;
  return run(kPurgeKeepSql, [kept](sqlite3_stmt* statement) { sqlite3_bind_int(statement, 1, kept); });
}
