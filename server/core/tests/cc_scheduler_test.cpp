// The consistency-check manager and its scheduler: schedule preview and
// firing, sub-tasks, refusals, the GPU's progress and check events, and a task
// that survives a restart. Groups are made of the driver's test drives; the check events are
// planted in the real GPU module's event list.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "platform/cuda_runtime.h"
#include "server/drive/tests/dg_machine.h"
#include "server/gpu/gpu_interface.h"
#include "server/base/resource_update_notifier.h"
#include "server/core/cc_scheduler.h"
#include "server/store/cc_manager.h"
#include "server/store/config_store.h"
#include "server/store/event_db.h"

namespace {

using dg_test::DgMachineTest;

// Runs the scheduler tick by tick against a clock and an IPC page that the tests set by hand. A
// test makes groups and a manager, starts a task by a due tick or by start_manual_task, sets
// progress and events as the GPU would, and ticks again. A CCScheduler is made afresh for each
// call, so what lasts between ticks lives in the manager, its record or the IPC page. Results are
// read from the task, the stored record, the event database and the log. g_now outlives a test, so
// a test whose result depends on the time sets it first.
std::time_t g_now = 0;
std::time_t test_clock() { return g_now; }

// Takes plain calendar numbers: tm counts years from 1900 and months from 0, so January 2024 is
// stored as year 124, month 0.
std::time_t utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm reads the fields as UTC whatever TZ says, so expected values do not depend on the zone
  // SetUp sets.
  return timegm(&tm);
}

class CcManagerTest : public DgMachineTest {
 protected:
  // Pins the process to UTC, so that a local-time conversion agrees with the epochs utc() gives.
  // tzset makes the C library take up the changed variable.
  void SetUp() override {
    DgMachineTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // The fixture's helpers and the tests run as the worker runs the scheduler:
  // under the service lock, here one of the test's own (HoldServiceLock).
  std::unique_ptr<CCManager> manager(int mode = dvapi::CCS_OFF, std::time_t base = 0)
      DRAVO_REQUIRES(service_lock) {
    // The manager gets a pointer to config_, so the tests can check there what it stores. A second
    // manager on the same record starts from what the first one left.
    auto cc = std::make_unique<CCManager>(&config_, ResourceUpdateNotifier::GetInstance());
    // The test clock goes in before the schedule is set and before any tick, so no due time is
    // judged by the real time.
    cc->set_clock(test_clock);
    cc->set_schedule_mode(mode, static_cast<std::uint64_t>(base));
    return cc;
  }

  // Makes a group of fake drives and enters it in groups_, replacing a group of the same id. The
  // group also takes services_ as it stands now, so a test that needs a manager in there must fill
  // it first.
  std::shared_ptr<DravoDriveGroup> group(int id, int mode, int members)
      DRAVO_REQUIRES(service_lock) {
    PhysicalDriveList list;
    for (int i = 0; i < members; ++i)
      list.push_back(fake_drive(static_cast<int>(drives_.size()), dvapi::PDF_USED));
    // The group starts with no flags and sync position -1, the value a record holds as all ones
    // when no initial sync is due.
    auto dg = std::make_shared<DravoDriveGroup>(id, mode, 6000, list, ipc_, driver_, 0, 1, -1,
                                                dvapi::RBS_NORMAL, services_);
    groups_[id] = dg;
    return dg;
  }

  // The upper bound is 2^63-1, so no event is left out by time. GpuEventsMapToCodesAndKeys relies
  // on new events coming after the old ones in this list.
  std::vector<EventRecord> events() {
    std::vector<EventRecord> all;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, ~0ull >> 1, 0, all), 0);
    return all;
  }
  // Counts are cumulative over a test: a second event of the same code makes the size 2, not 1.
  std::vector<EventRecord> events(int code) {
    std::vector<EventRecord> matching;
    for (auto& e : events())
      if (e.event_type == code) matching.push_back(e);
    return matching;
  }

  // The GPU has checked `dg` up to `position` of `total`.
  void progress(int dg, std::uint64_t position, std::uint64_t total) {
    // These words stay in the page until set again, so a later task in the same test still sees
    // the last progress given.
    ipc_->progress_dg = static_cast<std::int16_t>(dg);
    ipc_->progress_pos = position;
    ipc_->progress_end = total;
  }

  // The events the GPU hands over for the group in progress.
  void plant_events(const std::vector<std::uint64_t>& list) {
    // A failed ASSERT leaves only this helper, not the test; the pending word is then not set by
    // it.
    ASSERT_EQ(plat::cudaMemcpyToSymbol(cc_event_list, list.data(), list.size() * 8), plat::cudaSuccess);
    const auto count = static_cast<std::uint32_t>(list.size());
    ASSERT_EQ(plat::cudaMemcpyToSymbol(cc_event_nr, &count, sizeof count), plat::cudaSuccess);
    // Set last, once the list and its count are in place, because this word is what announces
    // them.
    ipc_->cc_events_pending = 1;
  }
  // An event word holds its kind in the top byte and the position in the low 56 bits: found(10) is
  // 0x010000000000000A, and repaired(10) has 02 as its top byte.
  static std::uint64_t found(std::uint64_t position) { return 1ull << 56 | position; }
  static std::uint64_t repaired(std::uint64_t position) { return 2ull << 56 | position; }

  // Must outlive the managers that point to it. Tests clear it between cases to drop a task the
  // last case left running.
  dvapi::CCConfig config_;
  DriveGroupMap groups_;
};

TEST_F(CcManagerTest, NextScheduleEpochPerMode) {
  HoldServiceLock hold;
  struct Case {
    const char* name;
    int mode;
    std::time_t base;
    std::time_t now;
    // 0 stands for no planned time, -1 for a mode that is not known.
    std::int64_t next;
  };
  // The next time is strictly later than now: daily at exactly 03:00 gives 03:00 tomorrow. A base
  // still ahead is itself the answer. The weekly base, 10 January 2024, is a Wednesday, so Friday
  // the 12th leads to Wednesday the 17th. A monthly base on the 31st skips a month without that
  // day: after 31 January comes 31 March.
  const Case cases[] = {
      {"off", dvapi::CCS_OFF, utc(2024, 1, 1, 3, 0), utc(2024, 1, 2, 0, 0), 0},
      {"continuously", dvapi::CCS_CONTINUOUSLY, 0, utc(2024, 1, 2, 0, 0), 0},
      {"before the base", dvapi::CCS_DAILY, utc(2024, 5, 1, 3, 0), utc(2024, 4, 1, 0, 0), utc(2024, 5, 1, 3, 0)},
      {"hourly", dvapi::CCS_HOURLY, utc(2024, 1, 10, 10, 15), utc(2024, 1, 10, 10, 40), utc(2024, 1, 10, 11, 0)},
      {"hourly at the year end", dvapi::CCS_HOURLY, utc(2024, 1, 10, 10, 15), utc(2024, 12, 31, 23, 20), utc(2025, 1, 1, 0, 0)},
      {"daily before the hour", dvapi::CCS_DAILY, utc(2024, 1, 1, 3, 0), utc(2024, 2, 5, 2, 59), utc(2024, 2, 5, 3, 0)},
      {"daily at the hour", dvapi::CCS_DAILY, utc(2024, 1, 1, 3, 0), utc(2024, 2, 5, 3, 0), utc(2024, 2, 6, 3, 0)},
      {"daily at the year end", dvapi::CCS_DAILY, utc(2024, 1, 1, 3, 0), utc(2024, 12, 31, 4, 0), utc(2025, 1, 1, 3, 0)},
      {"weekly on a Friday", dvapi::CCS_WEEKLY, utc(2024, 1, 10, 5, 0), utc(2024, 1, 12, 10, 0), utc(2024, 1, 17, 5, 0)},
      {"weekly on a Monday", dvapi::CCS_WEEKLY, utc(2024, 1, 10, 5, 0), utc(2024, 1, 15, 10, 0), utc(2024, 1, 17, 5, 0)},
      {"weekly after the hour", dvapi::CCS_WEEKLY, utc(2024, 1, 10, 5, 0), utc(2024, 1, 17, 6, 0), utc(2024, 1, 24, 5, 0)},
      {"monthly past February", dvapi::CCS_MONTHLY, utc(2023, 12, 31, 5, 0), utc(2024, 1, 31, 6, 0), utc(2024, 3, 31, 5, 0)},
      {"monthly this month", dvapi::CCS_MONTHLY, utc(2023, 12, 15, 5, 0), utc(2024, 2, 10, 6, 0), utc(2024, 2, 15, 5, 0)},
      {"monthly at the year end", dvapi::CCS_MONTHLY, utc(2023, 12, 15, 5, 0), utc(2024, 12, 20, 6, 0), utc(2025, 1, 15, 5, 0)},
      {"unknown", 9, 0, utc(2024, 1, 2, 0, 0), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the manager is asked, since the answer depends on both the base and the present
    // time.
    g_now = c.now;
    EXPECT_EQ(manager(c.mode, c.base)->next_schedule_epoch(), c.next);
  }
}

// A tick at a matching minute must start a task, and one off the pattern must not.
TEST_F(CcManagerTest, ScheduleFiresPerMode) {
  HoldServiceLock hold;
  // A group that can be checked has to exist, or even a due schedule starts nothing, as the last
  // line of this test shows.
  group(1, dvapi::DGM_RAID5, 3);
  const std::time_t base = utc(2024, 1, 10, 10, 15);  // a Wednesday
  struct Case {
    int mode;
    std::time_t now;
    bool fires;
  };
  // Continuous mode is due once the base has passed. Hourly compares the minute, so 03:15 fires
  // and 03:16 does not; daily adds the hour, weekly the weekday and monthly the day of the month.
  // 17 January 2024 is a Wednesday like the base, the 18th is not.
  const Case cases[] = {
      {dvapi::CCS_OFF, base, false},
      {dvapi::CCS_CONTINUOUSLY, base + 7, true},
      {dvapi::CCS_CONTINUOUSLY, base - 60, false},
      {dvapi::CCS_HOURLY, utc(2024, 1, 11, 3, 15), true},
      {dvapi::CCS_HOURLY, utc(2024, 1, 11, 3, 16), false},
      {dvapi::CCS_DAILY, utc(2024, 1, 11, 10, 15), true},
      {dvapi::CCS_DAILY, utc(2024, 1, 11, 11, 15), false},
      {dvapi::CCS_WEEKLY, utc(2024, 1, 17, 10, 15), true},
      {dvapi::CCS_WEEKLY, utc(2024, 1, 18, 10, 15), false},
      {dvapi::CCS_MONTHLY, utc(2024, 2, 10, 10, 15), true},
      {dvapi::CCS_MONTHLY, utc(2024, 2, 11, 10, 15), false},
      {7, base, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.now);
    g_now = c.now;
    // Without this the next manager would take over the task a firing case left running in the
    // record.
    config_.Clear();
    auto cc = manager(c.mode, base);
    // No GPU is passed, which suits these cases because no check events are pending.
    EXPECT_EQ(CCScheduler(*cc).tick(groups_, *ipc_, nullptr), c.fires);
    EXPECT_EQ(cc->task().running(), c.fires);
  }
  g_now = base;
  EXPECT_FALSE(CCScheduler(*manager(dvapi::CCS_CONTINUOUSLY, base)).tick({}, *ipc_, nullptr));  // no groups
}

TEST_F(CcManagerTest, SubTasksSkipRaid0AndExcludedGroups) {
  HoldServiceLock hold;
  group(0, dvapi::DGM_RAID0, 2);
  auto raid5 = group(1, dvapi::DGM_RAID5, 3);
  auto raid1 = group(2, dvapi::DGM_RAID1, 2);
  g_now = utc(2024, 1, 1, 0, 0);
  // The base equals the present time, so the first tick is already due.
  auto cc = manager(dvapi::CCS_CONTINUOUSLY, g_now);
  // The exclusion holds for scheduled tasks; the manual start below names the same group and gets
  // it.
  cc->set_excluded_dgs({1});
  ASSERT_TRUE(CCScheduler(*cc).tick(groups_, *ipc_, nullptr));
  // Of three groups one is left: RAID0 has no redundancy to compare, and DG1 is excluded.
  ASSERT_EQ(cc->task().sub_tasks_size(), 1);
  EXPECT_EQ(cc->task().sub_tasks(0).dg_id(), 2u);
  EXPECT_EQ(cc->task().sub_tasks(0).end_pos(), raid1->sync_sectors());
  EXPECT_EQ(cc->task().policy(), dvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(cc->task().started_epoch(), g_now);
  EXPECT_TRUE(config_.cur_task().running());
  // Logged as a sub-task begins, so a task with one sub-task gives one so far.
  EXPECT_EQ(events(20027).size(), 1u);
  EXPECT_TRUE(log_.has("debug DG0: CC cannot run on RAID0"));
  EXPECT_TRUE(log_.has("debug DG1: excluded from CC"));

  // The running task has to be stopped first, because a manual start during a task is refused with
  // -EBUSY.
  ASSERT_EQ(CCScheduler(*cc).stop_current_task(), 0);
  EXPECT_EQ(events(20011).size(), 1u);
  EXPECT_EQ(config_.cur_task().sub_tasks_size(), 0);
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({1}, dvapi::CCP_AUTO_FIX, groups_), 0);
  ASSERT_EQ(cc->task().sub_tasks_size(), 1);
  EXPECT_EQ(cc->task().sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(cc->task().sub_tasks(0).end_pos(), raid5->sync_sectors());
  EXPECT_EQ(cc->task().policy(), dvapi::CCP_AUTO_FIX);
  EXPECT_TRUE(log_.has("debug DG2: not included in manual CC"));
}

TEST_F(CcManagerTest, RefusalsAndAPolicyOfNone) {
  HoldServiceLock hold;
  // Set before the manager is made, to show that making it replaces the policy in the record too.
  config_.set_policy(dvapi::CCP_NONE);
  auto cc = manager();
  EXPECT_EQ(cc->policy(), dvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(config_.policy(), dvapi::CCP_STOP_ON_ERROR);
  EXPECT_FALSE(cc->has_dg_cc_error(3));
  // Given as 3, 1 and stored in ascending order.
  cc->set_excluded_dgs({3, 1});
  EXPECT_EQ(std::vector<std::uint32_t>(config_.excluded_dgs().begin(), config_.excluded_dgs().end()),
            (std::vector<std::uint32_t>{1, 3}));

  EXPECT_EQ(CCScheduler(*cc).stop_current_task(), -ENOENT);
  group(0, dvapi::DGM_RAID0, 2);
  // An empty list asks for all groups. With only a RAID0 group there is nothing to check, so the
  // start is refused and no task is left behind.
  EXPECT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_NONE, groups_), -ENOENT);
  EXPECT_FALSE(cc->task().running());
  group(2, dvapi::DGM_RAID1, 2);
  cc->set_policy(dvapi::CCP_NONE);  // stored as given; the task runs stop-on-error
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_NONE, groups_), 0);
  EXPECT_EQ(cc->task().policy(), dvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_AUTO_FIX, groups_), -EBUSY);
}

TEST_F(CcManagerTest, ProgressDegradedGroupsAndTheEnd) {
  HoldServiceLock hold;
  auto first = group(1, dvapi::DGM_RAID5, 3);
  auto second = group(2, dvapi::DGM_RAID1, 2);
  auto cc = manager();
  // The sub-tasks follow the order of the groups: index 0 is DG1, index 1 is DG2.
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_STOP_ON_ERROR, groups_), 0);
  EXPECT_FALSE(CCScheduler(*cc).tick(groups_, *ipc_, nullptr));  // the GPU has not begun
  progress(1, 100, 1000);
  // Only the position moves here, so tick returns false; it returns true when a task starts, goes
  // on to its next sub-task or ends.
  EXPECT_FALSE(CCScheduler(*cc).tick(groups_, *ipc_, nullptr));
  EXPECT_EQ(cc->task().sub_tasks(0).cur_pos(), 100u);

  // The member changes first, then the group works out its own state from its members: a RAID5
  // short of one drive is degraded.
  first->members()[0]->update_state(-1);
  first->update_state();
  ASSERT_TRUE(CCScheduler(*cc).tick(groups_, *ipc_, nullptr));
  const auto aborted = events(20014);
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].event_keys.at("dg_st"), "degraded");
  EXPECT_TRUE(cc->task().sub_tasks(0).aborted());
  // The same tick that aborts DG1 begins DG2, hence the second 20027 event below.
  EXPECT_EQ(cc->task().cur_idx(), 1);
  EXPECT_EQ(events(20027).size(), 2u);

  // Marked by hand, so that the check below can show that a sub-task which ends without errors
  // clears the mark.
  cc->set_dg_cc_error(2);
  // A position equal to the total means that the group is done.
  progress(2, second->sync_sectors(), second->sync_sectors());
  ASSERT_TRUE(CCScheduler(*cc).tick(groups_, *ipc_, nullptr));
  EXPECT_EQ(events(20030).size(), 1u);
  EXPECT_FALSE(cc->has_dg_cc_error(2));
  EXPECT_FALSE(cc->task().running());
  EXPECT_FALSE(config_.cur_task().running());
  EXPECT_TRUE(log_.has("info CC task finished"));
}

TEST_F(CcManagerTest, GpuEventsMapToCodesAndKeys) {
  HoldServiceLock hold;
  set_up_gpu();
  struct Case {
    const char* name;
    int mode;
    int members;
    bool with_vd;
    std::uint64_t event;
    int code;
    std::map<std::string, std::string> keys;
  };
  // A parity event names a row, which covers one block per data drive. RAID5 with 4 members has 3,
  // so row 10 is blocks 30 to 32; RAID6 with 5 also has 3, so row 4 is 12 to 14. A mirror event
  // names the block itself. Inside VD 1, which begins at block 10, the VD offset is 10 less: 30~32
  // becomes 20~22. The code depends on the kind and on whether a VD covers the blocks.
  const Case cases[] = {
      {"RAID5 row in a VD", dvapi::DGM_RAID5, 4, true, repaired(10), 30006,
       {{"dg_id", "1"}, {"dg_offset", "30~32"}, {"vd_id", "1"}, {"vd_offset", "20~22"}}},
      {"RAID5 row outside", dvapi::DGM_RAID5, 4, false, found(10), 20029, {{"dg_id", "1"}, {"dg_offset", "30~32"}}},
      {"RAID6 row", dvapi::DGM_RAID6, 5, true, found(4), 30007,
       {{"dg_id", "1"}, {"dg_offset", "12~14"}, {"vd_id", "1"}, {"vd_offset", "2~4"}}},
      {"RAID1 block", dvapi::DGM_RAID1, 2, true, repaired(25), 30006,
       {{"dg_id", "1"}, {"dg_offset", "25"}, {"vd_id", "1"}, {"vd_offset", "15"}}},
      {"RAID10 block outside", dvapi::DGM_RAID10, 4, false, repaired(25), 20028, {{"dg_id", "1"}, {"dg_offset", "25"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Groups go before the drives they use, and the record is emptied so that the start below is
    // not refused as busy.
    groups_.clear();
    drives_.clear();
    config_.Clear();
    auto dg = group(1, c.mode, c.members);
    if (c.with_vd) {  // VD 0 over blocks [0,10), VD 1 over [10,110)
      ASSERT_NE(dg->create_vd(dg_test::vd_config(*dg, 0, 10)), nullptr);
      ASSERT_NE(dg->create_vd(dg_test::vd_config(*dg, 1, 100)), nullptr);
    }
    auto cc = manager();
    ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_AUTO_FIX, groups_), 0);
    // Events carry no group id; they belong to the group named here.
    progress(1, 0, 100);
    // Taken after the start, so its own events are counted and index `before` is the first one the
    // tick adds.
    const std::size_t before = events().size();
    plant_events({c.event});
    CCScheduler(*cc).tick(groups_, *ipc_, gpu_);
    const auto after = events();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before].event_type, c.code);
    EXPECT_EQ(after[before].event_keys, c.keys);
    EXPECT_EQ(ipc_->cc_events_pending, 0);
  }
}

TEST_F(CcManagerTest, FoundEventsAndTheEventLimitAbortTheSubTask) {
  HoldServiceLock hold;
  set_up_gpu();
  group(1, dvapi::DGM_RAID5, 4);
  auto cc = manager();
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_STOP_ON_ERROR, groups_), 0);
  progress(1, 0, 100);
  // Ten repaired rows and one found: 11 errors. The whole batch is logged and counted before the
  // task stops, although one found error is enough to stop it under this policy.
  std::vector<std::uint64_t> batch;
  for (std::uint64_t row = 0; row < 10; ++row) batch.push_back(repaired(row));
  batch.push_back(found(40));
  plant_events(batch);
  ASSERT_TRUE(CCScheduler(*cc).tick(groups_, *ipc_, gpu_));
  EXPECT_EQ(events(20028).size(), 10u);
  EXPECT_EQ(events(20029).size(), 1u);
  EXPECT_EQ(events(20021).size(), 1u);
  EXPECT_TRUE(cc->has_dg_cc_error(1));
  EXPECT_EQ(cc->task().sub_tasks(0).nr_cc_errors(), 11u);
  EXPECT_FALSE(cc->task().running());

  // Cleared so that the mark checked at the end of the second task can only come from that task.
  cc->clear_dg_cc_error(1);
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_AUTO_FIX, groups_), 0);
  // Errors add up over ticks: 40 let the task go on, and 25 more, 65 in all, end it even though
  // the policy is auto-fix. Progress still names DG1 from above.
  plant_events(std::vector<std::uint64_t>(40, repaired(1)));
  EXPECT_FALSE(CCScheduler(*cc).tick(groups_, *ipc_, gpu_));
  EXPECT_TRUE(cc->task().running());
  plant_events(std::vector<std::uint64_t>(25, repaired(2)));
  ASSERT_TRUE(CCScheduler(*cc).tick(groups_, *ipc_, gpu_));
  EXPECT_EQ(events(20022).size(), 1u);
  EXPECT_TRUE(cc->has_dg_cc_error(1));
  EXPECT_FALSE(cc->task().running());

  // A failed fetch keeps the pending word, so that the next tick tries again.
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_AUTO_FIX, groups_), 0);
  ipc_->cc_events_pending = 1;  // nothing in the list: the fetch fails
  EXPECT_FALSE(CCScheduler(*cc).tick(groups_, *ipc_, gpu_));
  EXPECT_TRUE(log_.has("error DG1: Failed to fetch event list"));
  EXPECT_EQ(ipc_->cc_events_pending, 1);
}

TEST_F(CcManagerTest, RunningTaskSurvivesARestartWithItsPosition) {
  HoldServiceLock hold;
  // As the service makes its manager at start, from the loaded record.
  const auto start = [this] {
    services_ = {nullptr, DravoEventDB::instance(), ResourceUpdateNotifier::GetInstance()};
    services_.cc = std::make_shared<CCManager>(get_config()->mutable_cc_conf(), services_.notifier);
    return services_.cc;
  };
  auto cc = start();
  auto dg = group(1, dvapi::DGM_RAID5, 3);
  ASSERT_EQ(CCScheduler(*cc).start_manual_task({}, dvapi::CCP_AUTO_FIX, groups_), 0);
  progress(1, 512, 4096);
  CCScheduler(*cc).tick(groups_, *ipc_, nullptr);
  // Puts the position reached by the tick into the record before the record is written to disk.
  cc->save_task();
  ASSERT_EQ(save_config(*get_config(), nullptr), 0);
  // Manager, services, groups and drives are let go before the singletons, since they hold
  // pointers into what those own.
  cc.reset();
  services_ = {};
  groups_.clear();
  dg.reset();
  drives_.clear();

  singletons_.reset();  // the server stops; a new one loads the record
  // Made only after the reset above: assigning directly would build the new scope while the old
  // one still existed.
  singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
  cc = start();
  EXPECT_TRUE(cc->task().running());
  ASSERT_NE(cc->current_subtask(), nullptr);
  EXPECT_EQ(cc->current_subtask()->cur_pos(), 512u);
  // The page is wiped, so the slot values checked below can only come from making the group again.
  ipc_page_reset(*ipc_);
  // Made after start(), because the group finds the resumed task through services_.cc.
  dg = group(1, dvapi::DGM_RAID5, 3);
  EXPECT_EQ(ipc_->pending_dg_slots[1].cc_policy, dvapi::CCP_AUTO_FIX);
  EXPECT_EQ(ipc_->pending_dg_slots[1].sync_pos, 512u);
}

}  // namespace
