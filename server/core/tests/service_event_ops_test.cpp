// The event log through EventList, EventDelete and EventJson on a started
// core, over rows of chosen epochs and severities written into event.db.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "server/core/tests/misc_ops_machine.h"
#include "server/hw/sys/install_paths.h"
#include "server/store/event_db.h"

namespace misc_test {
namespace {

// Rows of known epochs and severities go straight into event.db over a separate SQLite connection,
// and the service's own calls then list or purge them. write_rows builds one script and hands it
// to exec; list and purge turn plain numbers into requests. The tests that use exec call started()
// first, because the scripts work on an existing events_v2 table and create none. Dropping that
// table is how the failure answers are provoked.
class EventOps : public MiscOpsTest {
 protected:
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing file, so a wrong path can pass here and show up below as a
    // missing events_v2. A failed assertion leaves exec but not the test that called it.
    ASSERT_EQ(sqlite3_open(plat::host_path(get_event_db_path()).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Replaces every stored event with rows (epoch, severity) of event 10008, in
  // one transaction: a commit per row costs seconds for a thousand.
  void write_rows(const std::vector<std::pair<int, int>>& rows) {
    std::string sql = "BEGIN; DELETE FROM events_v2;";
    for (const auto& [epoch, severity] : rows)
      sql += "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
             std::to_string(epoch) + ", " + std::to_string(severity) + ", 1, 10008, '{\"pd_id\":\"" +
             std::to_string(epoch) + "\"}');";
    // sqlite3_exec stops at the first failing statement, so COMMIT is not reached then, and
    // closing the connection rolls back the delete together with the inserts.
    exec(sql + "COMMIT;");
  }
  std::vector<std::pair<std::uint64_t, int>> list(DravoService& service, std::uint64_t from,
                                                  std::uint64_t to, int severity) {
    dvapi::EventListRequest request;
    request.set_starttime(from);
    request.set_endtime(to);
    request.set_severity(static_cast<dvapi::EventSeverity>(severity));
    request.add_eventtypes(20009);  // not a filter
    dvapi::EventListReply reply;
    EXPECT_TRUE(service.EventList(request, reply).ok());
    std::vector<std::pair<std::uint64_t, int>> got;
    for (const dvapi::EventInfo& info : reply.event_list()) got.emplace_back(info.epoch(), info.severity());
    return got;
  }
  grpc::Status purge(DravoService& service, std::int64_t epoch, int entries) {
    dvapi::EventDeleteRequest request;
    request.set_epoch(epoch);
    request.set_entries(entries);
    dvapi::Void reply;
    return service.EventDelete(request, reply);
  }
};

using Rows = std::vector<std::pair<std::uint64_t, int>>;

TEST_F(EventOps, ListsTheWindowWithBothEndsAtOrAboveTheSeverity) {
  DravoService& service = started();
  write_rows({{99, 40}, {100, 20}, {100, 10}, {150, 50}, {200, 30}, {201, 20}, {0, 10}});
  struct Case {
    std::uint64_t from, to;
    int severity;
    Rows expected;
  };
  // The first case drops (100, 10) for its severity and the rows at 99 and 201 for their epochs,
  // while 100 and 200 themselves stay in. From 0 to 0 is a window of one second like 150 to 150,
  // not a request for everything. A window without rows is answered OK with an empty list.
  const Case cases[] = {
      {100, 200, dvapi::EVS_WARN, {{100, 20}, {150, 50}, {200, 30}}},
      {100, 200, dvapi::EVS_ALL, {{100, 20}, {100, 10}, {150, 50}, {200, 30}}},
      {0, 0, dvapi::EVS_ALL, {{0, 10}}},
      {150, 150, dvapi::EVS_FATAL, {{150, 50}}},
      {202, 300, dvapi::EVS_ALL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " >= " + std::to_string(c.severity));
    EXPECT_EQ(list(service, c.from, c.to, c.severity), c.expected);
  }
  dvapi::EventListRequest request;
  request.set_starttime(150);
  request.set_endtime(150);
  dvapi::EventListReply reply;
  ASSERT_TRUE(service.EventList(request, reply).ok());
  ASSERT_EQ(reply.event_list_size(), 1);
  const dvapi::EventInfo& info = reply.event_list(0);
  EXPECT_NE(info.id(), 0u);
  EXPECT_EQ(info.message_version(), 1u);
  EXPECT_EQ(info.event_type(), 10008u);
  EXPECT_EQ(info.event_keys().at("pd_id"), "150");
}

// (epoch, entries) over 1003 rows: epochs 1..1003, severity 10.
TEST_F(EventOps, PurgesByEpochThenByCount) {
  DravoService& service = started();
  struct Case {
    std::int64_t epoch;
    int entries;
    std::size_t left;
    std::uint64_t oldest_left;
  };
  // Epochs below the given one go first, then the oldest rows beyond the count; -1 leaves a limit
  // of 1000. So (0, -1) drops 1003 - 1000 = 3 rows and starts at 4. (500, -1) keeps 500 to 1003,
  // which is 504 rows and under the limit. (0, 5) keeps 999 to 1003, and a count of 0 empties the
  // log whatever the epoch.
  const Case cases[] = {{0, 0, 0, 0}, {0, -1, 1000, 4}, {500, -1, 504, 500}, {500, 0, 0, 0}, {0, 5, 5, 999}};
  std::vector<std::pair<int, int>> rows;
  for (int epoch = 1; epoch <= 1003; ++epoch) rows.emplace_back(epoch, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.epoch) + ", " + std::to_string(c.entries));
    write_rows(rows);
    const std::uint64_t epoch = stored_config().config_epoch();
    ASSERT_TRUE(purge(service, c.epoch, c.entries).ok());
    const Rows left = list(service, 0, 5000, dvapi::EVS_ALL);
    EXPECT_EQ(left.size(), c.left);
    // front() on an empty vector is undefined, so the cases that leave nothing carry an
    // oldest_left that is not looked at.
    if (!left.empty()) {
      EXPECT_EQ(left.front().first, c.oldest_left);
    }
    EXPECT_EQ(stored_config().config_epoch(), epoch) << "a purge commits nothing";
  }
}

TEST_F(EventOps, TheCatalogueComesBackWholeByName) {
  DravoService& service = started();
  dvapi::EventJsonReply reply;
  ASSERT_TRUE(service.EventJson({}, reply).ok());
  const auto& catalogue = DravoEventDB::instance()->event_names();
  // Equal sizes together with the lookup of each catalogue name below rule out extra names as well
  // as missing ones.
  ASSERT_EQ(static_cast<std::size_t>(reply.eventjson_map_size()), catalogue.size());
  for (const auto& [name, entry] : catalogue) {
    ASSERT_EQ(reply.eventjson_map().count(name), 1u) << name;
    EXPECT_EQ(reply.eventjson_map().at(name).SerializeAsString(), entry.SerializeAsString()) << name;
  }
}

TEST_F(EventOps, AnUnreadableLogAnswersInternal) {
  DravoService& service = started();
  exec("DROP TABLE events_v2;");
  dvapi::EventListRequest request;
  // This is the largest signed 64-bit value, the most an SQLite integer can hold, so the window's
  // end still fits the column's type.
  request.set_endtime(UINT64_MAX >> 1);
  dvapi::EventListReply reply;
  expect_status(service.EventList(request, reply), grpc::StatusCode::INTERNAL,
                "Failed to retrieve events from Event DB");
  EXPECT_EQ(reply.event_list_size(), 0);
  expect_status(purge(service, 0, 0), grpc::StatusCode::INTERNAL, "Failed to purge events from Event DB");
  EXPECT_EQ(log_.count("error Failed to retrieve events from Event DB"), 1);
  EXPECT_EQ(log_.count("error Failed to purge events from Event DB"), 1);
}

}  // namespace
}  // namespace misc_test
