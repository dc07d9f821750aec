/*
 * Drives the event store through its public calls: first opening, copying of a legacy table,
 * logging, listing, purging and release. Each test begins on a freshly installed machine, and
 * asking for the process-wide instance is what opens or creates the database file. A second SQLite
 * connection to that file plants rows the store would not write itself and reads back what it
 * stored. Results are judged by return codes, by the rows listed and by exact lines of the
 * captured log. A test that plays a restart drops its own pointer first, then rebuilds the
 * singletons, then opens again.
 */
#include "server/store/event_db.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/base/process_singletons.h"
#include "server/store/tests/store_machine.h"

namespace {

using Keys = std::map<std::string, std::string>;

// A connection of the test's own to the store's file, for writing rows the way
// earlier versions or other times did, and for looking at what was stored.
class TestConnection {
 public:
  // A failed open is recorded with EXPECT, because gtest's ASSERT macros cannot be used in a
  // constructor. sqlite3_open creates the file if it is missing, so a connection may come before
  // the store's first opening.
  explicit TestConnection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
  }
  // Closing works only once all statements are finalized, which rows() sees to before it returns.
  ~TestConnection() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    // The message is streamed only on failure, after sqlite3_exec has set it. SQLite allocates
    // that text, so it goes back through sqlite3_free, which accepts null.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }

  // Gives each cell as text, whatever its column type; an SQL NULL becomes the word NULL, so the
  // two read alike. If the prepare fails, the statement stays null, the loop does not run and the
  // result is empty.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> found;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // The pointer belongs to the statement and holds only until the next step, so the text is
        // copied into the row at once.
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      found.push_back(row);
    }
    sqlite3_finalize(statement);
    return found;
  }

  // The name goes into the SQL as it stands, so it must not contain a single quote.
  bool has_table(const std::string& name) {
    return rows("SELECT name FROM sqlite_master WHERE type='table' AND name='" + name + "';").size() == 1;
  }

 private:
  sqlite3* db_ = nullptr;
};

class EventDbTest : public store_test::StoreMachineTest {
 protected:
  // The returned pointer keeps the instance alive even after the cleaner has run. A test that
  // wants a real reopening must reset its copy before restart_process().
  std::shared_ptr<DravoEventDB> open_store() {
    auto store = DravoEventDB::instance();
    EXPECT_TRUE(store);
    return store;
  }

  // Drops the process-wide instance, as the shutdown cleaner does, and starts
  // over with a fresh lock and cleaner.
  void restart_process() {
    release_process_singletons();
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_EQ(create_process_singletons(), 0);
  }

  // Writes rows (epoch, severity) straight into events_v2, in one transaction.
  void insert_rows(const std::vector<std::pair<std::int64_t, int>>& rows) {
    // The table must exist already, so the store has to be opened first. Ids count up from 1 in
    // the order given on a fresh table, which the purge and listing tests rely on. One transaction
    // spares a commit for each of up to 1500 rows.
    TestConnection db(event_db_file());
    db.exec("BEGIN;");
    for (const auto& [epoch, severity] : rows)
      db.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
              std::to_string(epoch) + ", " + std::to_string(severity) + ", 0, 20009, '{\"dg_id\":\"1\"}');");
    db.exec("COMMIT;");
  }

  std::vector<EventRecord> list_all(DravoEventDB& store) {
    std::vector<EventRecord> out;
    // The widest epoch bounds and a minimum severity of 0 filter nothing out.
    EXPECT_EQ(store.list_events(0, UINT64_MAX, 0, out), 0);
    return out;
  }

  // Must run before the store is first opened, because the copy happens at the start that creates
  // events_v2. No column is declared NOT NULL, so a row without an epoch can be planted here
  // although the new table refuses it.
  void write_legacy_table(const std::string& rows_sql) {
    TestConnection db(event_db_file());
    db.exec("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT,"
            " component_id TEXT, detail TEXT);");
    db.exec(rows_sql);
  }
};

TEST_F(EventDbTest, WithoutTheInstalledFolderTheStoreIsUnavailableAndRetried) {
  // SQLite creates a missing file but not a missing folder, hence code 14, SQLITE_CANTOPEN. The
  // failure is not remembered: once the folder is back, the next call succeeds in the same
  // process.
  std::filesystem::remove_all(event_db_file().parent_path());
  EXPECT_FALSE(DravoEventDB::instance());
  EXPECT_EQ(log_.count("error Failed to open event database: 14"), 1);

  std::filesystem::create_directories(event_db_file().parent_path());
  EXPECT_TRUE(DravoEventDB::instance());
}

TEST_F(EventDbTest, ADatabaseFileThatIsNoDatabaseFailsTheTableCheck) {
  // SQLite reads the file header only when a statement needs it, so opening succeeds and the first
  // query, the table check, reports the bad content.
  std::ofstream(event_db_file()) << "this is not a database file, not even close to one.......";
  EXPECT_FALSE(DravoEventDB::instance());
  EXPECT_EQ(log_.count("error Table check failed: file is not a database"), 1);
}

TEST_F(EventDbTest, FirstStartCreatesTheTableAndLaterStartsDoNot) {
  auto store = open_store();
  EXPECT_EQ(log_.count("info Creating new events_v2 table ..."), 1);
  EXPECT_EQ(log_.count("info Created new events_v2 table"), 1);
  EXPECT_EQ(log_.count("debug No legacy table 'events' found"), 1);
  TestConnection db(event_db_file());
  const auto schema = db.rows("SELECT sql FROM sqlite_master WHERE name='events_v2';");
  ASSERT_EQ(schema.size(), 1u);
  // sqlite_master keeps the column list as it was written, so the runs of spaces are part of this
  // comparison.
  EXPECT_EQ(schema[0][0],
            "CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       "
            "INTEGER UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     "
            "INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT)");
  EXPECT_EQ(store->log_event(20009, {{"dg_id", "1"}}), 0);

  store.reset();
  restart_process();
  store = open_store();
  // The log spans both starts, so a count still at 1 means the second start found the table and
  // left it alone.
  EXPECT_EQ(log_.count("info Creating new events_v2 table ..."), 1);
  EXPECT_EQ(store->count_events(), 1);
}

TEST_F(EventDbTest, LegacyRowsAreMigratedOnceAndTheLegacyTableStays) {
  write_legacy_table(
      "INSERT INTO events VALUES (1600000000, 20, 'pd', '3', 'drive \"3\" failed');"
      "INSERT INTO events VALUES (1600000100, 10, 'dg', '0', 'created');");
  auto store = open_store();
  EXPECT_EQ(log_.count("info Migrating data from table events ..."), 1);
  EXPECT_EQ(log_.count("info Migration completed"), 1);

  const std::vector<EventRecord> events = list_all(*store);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].epoch, 1600000000u);
  EXPECT_EQ(events[0].severity, 20u);
  // Legacy rows carry no event code, so they arrive with type 0 and version 0, and their three
  // text columns become the keys.
  EXPECT_EQ(events[0].event_type, 0);
  EXPECT_EQ(events[0].message_version, 0u);
  EXPECT_EQ(events[0].event_keys,
            (Keys{{"component_type", "pd"}, {"component_id", "3"}, {"detail", "drive \"3\" failed"}}));
  EXPECT_EQ(events[1].event_keys.at("detail"), "created");

  TestConnection db(event_db_file());
  EXPECT_TRUE(db.has_table("events"));
  // Compares the stored text itself. It pins the order of the keys, component_type before
  // component_id, which the sorted map above cannot show.
  EXPECT_EQ(db.rows("SELECT event_keys FROM events_v2 ORDER BY id LIMIT 1;")[0][0],
            R"({"component_type":"pd","component_id":"3","detail":"drive \"3\" failed"})");

  store.reset();
  restart_process();
  store = open_store();
  // The legacy table still holds its two rows, so a repeated copy would make the count 4.
  EXPECT_EQ(store->count_events(), 2) << "a second start migrates nothing";
  EXPECT_EQ(log_.count("info Migrating data from table events ..."), 1);
}

TEST_F(EventDbTest, AFailedMigrationRollsBackAndIsRetriedWhole) {
  // The row without an epoch stands second, so one good row has already been copied when the
  // constraint stops the migration. The rollback has to take that row back too.
  write_legacy_table(
      "INSERT INTO events VALUES (1600000000, 20, 'pd', '1', 'first');"
      "INSERT INTO events VALUES (NULL, 20, 'pd', '2', 'no time');"
      "INSERT INTO events VALUES (1600000200, 20, 'pd', '3', 'third');");
  EXPECT_FALSE(DravoEventDB::instance());
  EXPECT_EQ(log_.count("error Failed to migrate event: NOT NULL constraint failed: events_v2.epoch"), 1);
  EXPECT_EQ(log_.starting_with("error Failed to migrate data: ").size(), 1u);
  {
    // The surrounding block closes this connection before the store opens the file again.
    TestConnection db(event_db_file());
    EXPECT_FALSE(db.has_table("events_v2")) << "the new table goes with the failed copy";
    db.exec("UPDATE events SET epoch = 1600000100 WHERE epoch IS NULL;");
  }

  auto store = open_store();
  const std::vector<EventRecord> events = list_all(*store);
  // Exactly three rows: had the first attempt left its copy of "first" behind, there would be
  // four.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_keys.at("detail"), "first");
  EXPECT_EQ(events[1].epoch, 1600000100u);
  EXPECT_EQ(events[2].event_keys.at("detail"), "third");
}

TEST_F(EventDbTest, UnknownCodesAreRefusedAndNothingStored) {
  auto store = open_store();
  EXPECT_EQ(store->log_event(99999, {{"pd_id", "1"}}), -2);
  EXPECT_EQ(log_.count("error Event type 99999 not found. Event will NOT be logged."), 1);
  // A state without an event reaches the store as code -1.
  EXPECT_EQ(store->log_event(static_cast<std::uint64_t>(pd_state_to_event_code(9)), {}), -2);
  // The code -1 converted to an unsigned 64-bit number is 2^64 - 1, which is the number in this
  // line.
  EXPECT_EQ(log_.count("error Event type 18446744073709551615 not found. Event will NOT be logged."), 1);
  EXPECT_EQ(store->count_events(), 0);
}

TEST_F(EventDbTest, LoggedEventsAreStoredAndWrittenToTheLogBySeverity) {
  auto store = open_store();
  struct LogCase {
    std::uint64_t code;
    Keys keys;
    const char* line;
    std::uint32_t severity;
  };
  const std::vector<LogCase> cases = {
      {20009, {{"dg_id", "1"}}, "info Drive Group 1 has been successfully created.", 10},
      {10000, {{"pd_id", "2"}, {"st_old", "online"}},
       "warning Physical Drive 2 state has transitioned from online to unconfigure bad.", 20},
      {10001, {{"pd_id", "2"}, {"st_old", "online"}},
       "error Physical Drive 2 state has transitioned from online to failed.", 40},
      {20000, {{"dg_id", "0"}, {"st_old", "degraded"}},
       "error Drive Group 0 state has transitioned from degraded to failed.", 50},
      {30007, {{"dg_id", "1"}, {"dg_offset", "8"}, {"vd_id", "2"}},
       "error DG1 inconsistency found at block 8: VD2 block ???", 40},
  };
  // Taken before the first call, so that each stored epoch can be held between this time and the
  // time of the check. Both are cut to whole seconds, as the stored value is, so an event within
  // the same second still passes.
  const auto before = std::chrono::system_clock::now();
  for (const LogCase& c : cases) {
    EXPECT_EQ(store->log_event(c.code, c.keys), 0);
    EXPECT_EQ(log_.count(c.line), 1) << c.line;
  }
  const std::vector<EventRecord> events = list_all(*store);
  ASSERT_EQ(events.size(), cases.size());
  const auto since_1970 = [](auto time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].event_type, static_cast<std::int32_t>(cases[i].code));
    EXPECT_EQ(events[i].severity, cases[i].severity);
    EXPECT_EQ(events[i].message_version, 0u);
    EXPECT_EQ(events[i].event_keys, cases[i].keys);
    EXPECT_GE(events[i].epoch, since_1970(before));
    EXPECT_LE(events[i].epoch, since_1970(std::chrono::system_clock::now()));
    if (i > 0) {
      // Listing follows the ids, and ids grow with each call, so the events line up with the cases
      // by index.
      EXPECT_GT(events[i].id, events[i - 1].id);
    }
  }
}

TEST_F(EventDbTest, KeyValuesRoundTripExactly) {
  auto store = open_store();
  // Values that would break careless quoting: the control character needs a JSON escape, the SQL
  // text must not end the statement, and the last entry has quotes in its key and an empty value.
  const Keys keys = {
      {"quote", "a\"b"},
      {"backslash", "a\\b\\\\"},
      {"newline", "line one\nline two\r\n\t\x01"},
      {"unicode", "Überprüfung ✓ 検査"},
      {"sql", "'); DROP TABLE events_v2; --"},
      {"json", "{\"dg_id\":\"1\"}"},
      {"it's a \"key\"", ""},
  };
  ASSERT_EQ(store->log_event(20009, keys), 0);
  const std::vector<EventRecord> events = list_all(*store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_keys, keys);
  // Still one row, so the DROP TABLE text was stored and not run.
  EXPECT_EQ(store->count_events(), 1);
}

TEST_F(EventDbTest, KeysNotStoredAsTextComeBackAsCompactJson) {
  auto store = open_store();
  // The temporary connection closes at the end of this statement, before the listing.
  TestConnection(event_db_file())
      .exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)"
            " VALUES (5, 10, 0, 20009, '{\"pd_id\": 7, \"list\": [1, \"x\"], \"s\": \"a\\\"b\"}');");
  const std::vector<EventRecord> events = list_all(*store);
  ASSERT_EQ(events.size(), 1u);
  // The number 7 becomes the text 7 and the list loses its spaces, but a JSON string comes back as
  // its plain content, without quotes or escapes.
  EXPECT_EQ(events[0].event_keys, (Keys{{"pd_id", "7"}, {"list", R"([1,"x"])"}, {"s", "a\"b"}}));
}

TEST_F(EventDbTest, ListingStopsAtKeysThatAreNoJsonObject) {
  auto store = open_store();
  ASSERT_EQ(store->log_event(20009, {{"dg_id", "1"}}), 0);
  TestConnection db(event_db_file());
  // strftime returns text, which the integer column turns into a number. The keys are valid JSON
  // but an array, so parsing alone would not refuse them.
  db.exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)"
          " VALUES (strftime('%s','now'), 10, 0, 20009, '[1, 2]');");
  ASSERT_EQ(store->log_event(20010, {{"dg_id", "1"}}), 0);

  // Starts with five blank records; ending with one shows that the listing clears the vector
  // first.
  std::vector<EventRecord> out(5);
  // -4 is the negated SQLITE_ABORT. The good row logged after the bad one is not reached.
  EXPECT_EQ(store->list_events(0, UINT64_MAX, 0, out), -4);
  ASSERT_EQ(out.size(), 1u) << "the rows read before the stop stay";
  EXPECT_EQ(out[0].event_type, 20009);
  EXPECT_EQ(log_.starting_with("error Parse event keys failed: ").size(), 1u);
  EXPECT_EQ(log_.count("error Failed to list events: query aborted"), 1);

  db.exec("UPDATE events_v2 SET event_keys = 'not json' WHERE event_keys = '[1, 2]';");
  // Text that is no JSON at all ends the listing the same way as an array does.
  EXPECT_EQ(store->list_events(0, UINT64_MAX, 0, out), -4);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(EventDbTest, ListingKeepsToTheEpochBoundsAndTheMinimumSeverity) {
  auto store = open_store();
  // Both bounds and the minimum severity are inclusive. With 100, 200 and 20, epochs 99 and 201
  // fall outside and the two rows of severity 10 inside the bounds are too low, which leaves ids
  // 2, 4, 5 and 8. The last has epoch 150 yet follows 200, since the order is by id.
  insert_rows({{99, 40}, {100, 20}, {100, 10}, {150, 40}, {200, 30}, {200, 10}, {201, 50}, {150, 20}});
  std::vector<EventRecord> out;
  ASSERT_EQ(store->list_events(100, 200, 20, out), 0);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
  for (const EventRecord& record : out) got.emplace_back(record.epoch, record.severity);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{100, 20}, {150, 40}, {200, 30}, {150, 20}}));
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                             [](const EventRecord& a, const EventRecord& b) { return a.id < b.id; }));

  // No match counts as success, and the four records of the call before are gone from the vector.
  ASSERT_EQ(store->list_events(300, 400, 0, out), 0);
  EXPECT_TRUE(out.empty());
  // A bound beyond the largest signed epoch still means "up to the end".
  ASSERT_EQ(store->list_events(0, UINT64_MAX, 50, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].epoch, 201u);
}

TEST_F(EventDbTest, PurgeAllEmptiesTheTable) {
  auto store = open_store();
  insert_rows({{1, 10}, {2, 10}, {3, 10}});
  EXPECT_EQ(store->count_events(), 3);
  // The first argument is an epoch below which rows go, the second how many of the newest to keep.
  // Zero for both drops nothing by age and keeps none.
  EXPECT_EQ(store->purge_events(0, 0), 0);
  EXPECT_EQ(store->count_events(), 0);
}

TEST_F(EventDbTest, PurgeKeepsTheThousandNewestAndTheLaterInsertWinsATie) {
  auto store = open_store();
  std::vector<std::pair<std::int64_t, int>> rows;
  for (int i = 0; i < 1500; ++i) rows.emplace_back(10000 + i, 10);
  rows[499].first = rows[500].first;  // ids 500 and 501 share the epoch at the boundary
  // Row i has id i + 1. Ids 502 to 1500 are 999 rows with newer epochs, so one place of the
  // thousand is left for ids 500 and 501, both at epoch 10500; the higher id gets it.
  insert_rows(rows);

  // A count of -1 stands for the default of 1000.
  EXPECT_EQ(store->purge_events(0, -1), 0);
  EXPECT_EQ(store->count_events(), 1000);
  const std::vector<EventRecord> kept = list_all(*store);
  EXPECT_EQ(kept.front().id, 501u);
  EXPECT_EQ(kept.back().id, 1500u);

  EXPECT_EQ(store->purge_events(0, -1), 0);
  EXPECT_EQ(store->count_events(), 1000) << "at 1000 nothing more goes";
}

TEST_F(EventDbTest, PurgeDropsOlderRowsThenKeepsTheNewestByEpoch) {
  auto store = open_store();
  // Ids 1..8; epochs out of insertion order, so "newest" follows the epoch.
  insert_rows({{500, 10}, {100, 10}, {900, 10}, {300, 10}, {800, 10}, {700, 10}, {200, 10}, {600, 10}});
  // Epochs 100 and 200 lie below 250 and go first. Six rows remain, one more than the five to
  // keep, so 300 goes as well. The rest are listed by id, not by epoch.
  EXPECT_EQ(store->purge_events(250, 5), 0);
  std::vector<std::uint64_t> epochs;
  for (const EventRecord& record : list_all(*store)) epochs.push_back(record.epoch);
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{500, 900, 800, 700, 600}));

  EXPECT_EQ(store->purge_events(0, 2), 0);
  epochs.clear();
  for (const EventRecord& record : list_all(*store)) epochs.push_back(record.epoch);
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{900, 800}));
}

TEST_F(EventDbTest, StatementFailuresReturnTheNegatedSqliteCode) {
  auto store = open_store();
  // Dropped behind the back of the open store, so its next statements fail while its connection is
  // still good.
  TestConnection(event_db_file()).exec("DROP TABLE events_v2;");
  EXPECT_EQ(store->log_event(20009, {{"dg_id", "4"}}), -SQLITE_ERROR);
  EXPECT_EQ(log_.count("info Drive Group 4 has been successfully created."), 1)
      << "the message is logged before the insert";
  EXPECT_EQ(log_.count("error Failed to insert event: no such table: events_v2"), 1);

  std::vector<EventRecord> out;
  EXPECT_EQ(store->list_events(0, 10, 0, out), -SQLITE_ERROR);
  EXPECT_EQ(log_.count("error Failed to list events: no such table: events_v2"), 1);
  EXPECT_EQ(store->count_events(), -SQLITE_ERROR);
  EXPECT_EQ(store->purge_events(5, 1), -SQLITE_ERROR);
  EXPECT_EQ(store->purge_events(0, 0), -SQLITE_ERROR);
  EXPECT_EQ(log_.count("error Failed to purge events: no such table: events_v2"), 3);
}

TEST_F(EventDbTest, EightThreadsLoggingAtOnceKeepEveryRow) {
  auto store = open_store();
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(store->log_event(10007, {{"pd_id", std::to_string(t * kEach + i)}}), 0);
    });
  // Joined before the listing, so all inserts are done and the locals captured by reference
  // outlive the threads.
  for (std::thread& logger : loggers) logger.join();

  const std::vector<EventRecord> events = list_all(*store);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  // Sets drop duplicates, so equal sizes mean that no id and no drive number came twice. Thread t
  // logs numbers from t * 50 on: thread 3 at i = 7 writes 157.
  std::set<std::uint64_t> ids;
  std::set<std::string> drives;
  for (const EventRecord& record : events) {
    ids.insert(record.id);
    drives.insert(record.event_keys.at("pd_id"));
  }
  EXPECT_EQ(ids.size(), events.size());
  EXPECT_EQ(drives.size(), events.size());
}

TEST_F(EventDbTest, TheCleanerReleasesTheInstanceAndTheNextCallReopens) {
  auto first = open_store();
  EXPECT_EQ(DravoEventDB::instance(), first);
  ASSERT_EQ(first->log_event(20009, {{"dg_id", "1"}}), 0);
  // A weak pointer watches the instance without keeping it alive. Once first is reset, only
  // references held elsewhere could stop it from expiring.
  const std::weak_ptr<DravoEventDB> released = first;
  first.reset();
  restart_process();
  EXPECT_TRUE(released.expired());

  auto second = open_store();
  EXPECT_EQ(second->count_events(), 1);
}

TEST_F(EventDbTest, ConcurrentFirstCallsMakeOneInstance) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<DravoEventDB>> got(kThreads);
  std::vector<std::thread> callers;
  // Each thread writes its own element of a vector that was sized beforehand, so the results need
  // no lock.
  for (int t = 0; t < kThreads; ++t) callers.emplace_back([&, t] { got[t] = DravoEventDB::instance(); });
  for (std::thread& caller : callers) caller.join();
  // Without this check, eight null pointers would pass the comparison below.
  ASSERT_TRUE(got[0]);
  for (const auto& store : got) EXPECT_EQ(store, got[0]);
  EXPECT_EQ(log_.count("info Creating new events_v2 table ..."), 1);
}

TEST_F(EventDbTest, TheL10nFileDecidesCodesAndVersions) {
  // One code with message versions 0 and 2. The highest version present supplies the logged text
  // and is stored with the row; the lower one stays in the loaded names.
  write_l10n(R"({"km.raid.dg.1_2_x_cc_start": {"code": 20027, "severity": "info",
                 "messages": {"0": "A ${dg_id}", "2": "B ${dg_id}"}}})");
  auto store = open_store();
  EXPECT_EQ(store->log_event(20027, {{"dg_id", "3"}}), 0);
  EXPECT_EQ(log_.count("info B 3"), 1);
  EXPECT_EQ(store->log_event(20009, {{"dg_id", "3"}}), -2) << "the file replaces the built-in";
  const std::vector<EventRecord> events = list_all(*store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message_version, 2u);
  EXPECT_EQ(store->event_names().at("km.raid.dg.1_2_x_cc_start").messages().size(), 2);
}

}  // namespace
