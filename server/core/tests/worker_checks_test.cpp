// The worker's health checks, one locked pass each, on a started service whose
// worker thread was ended: the test's pass, numbered as the row says, is the
// only one, so the every-8th and every-16th steps are deterministic.
#include <algorithm>
#include <ostream>

#include <spdlog/spdlog.h>

#include "server/core/tests/service_thread_machine.h"
#include "server/drive/drive_clock.h"
#include "server/gpu/abi/drive_instance_state.h"
#include "server/store/event_db.h"

namespace core_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDataBlocks = 2048;  // per member, in front of the metadata
constexpr std::uint8_t kUnknownSlot = kIpcDriveInstances - 1;
constexpr const char* kPassStart = "test: the pass begins";

std::int64_t fake_now = 1000;
std::int64_t fake_clock() { return fake_now; }

class WorkerChecksTest;

struct PassCase {
  const char* name;
  StoredGroup group;
  int held_drive;  // its data writes from the middle on wait from the start; -1 for none
  void (*arrange)(WorkerChecksTest&);
  std::uint64_t pass;
  const char* line;  // a part of a line the pass logs, or must not when !logged
  bool logged;
  int pd;  // the drive whose state is checked; 5 is kFakeGuid
  int pd_state;
  int dg_state;
  bool saved;  // dravo.conf rewritten by the pass
  void (*also)(WorkerChecksTest&);
  bool kicked;
};

void PrintTo(const PassCase& row, std::ostream* out) { *out << row.name; }

class WorkerChecksTest : public ServiceMachineTest, public ::testing::WithParamInterface<PassCase> {
 public:
  using ServiceMachineTest::drive;
  using ServiceMachineTest::group;
  using ServiceMachineTest::locked;
  using ServiceMachineTest::log_;
  using ServiceMachineTest::page;
  using ServiceMachineTest::service_;
  using ServiceMachineTest::stored_config;

  void TearDown() override {
    // Held writes and hung reads would keep the shutdown and the drives waiting.
    for (int i = 0; i < 5; ++i) {
      machine().controller("nvme" + std::to_string(i))->release_writes();
      machine().controller("nvme" + std::to_string(i))->hang_log_reads(false);
    }
    ServiceMachineTest::TearDown();
    set_drive_clock(default_drive_clock());
  }

  sim::NvmeController& controller(int i) { return *machine().controller("nvme" + std::to_string(i)); }
  std::shared_ptr<DravoPhysicalDrive> any_drive(int i) {
    return i == 5 ? ServiceTestAccess::drive(*service_, kFakeGuid) : drive(i);
  }
  int slot_of(int i) { return locked([pd = any_drive(i)] { return pd->pd_slot(); }); }
  void report(int i, std::int32_t state) { ipc_store(page().pd_slot_state[slot_of(i)], state); }

  // Waits until the kernels publish progress of the group that stays put:
  // complete, or stopped at a held write.
  void await_progress(bool complete) {
    const auto published = [&] {
      if (ipc_load(page().progress_dg) != 0) return false;
      const bool done = ipc_load(page().progress_pos) == ipc_load(page().progress_end);
      return complete ? done : !done && held() > 0;
    };
    ASSERT_TRUE(eventually(published, 120s));
  }
  // Lines since the pass began that hold `part`.
  int logged_by_the_pass(std::string_view part) const {
    const std::vector<std::string> lines = log_.lines();
    const auto start = std::find(lines.rbegin(), lines.rend(), std::string("info ") + kPassStart);
    return static_cast<int>(std::count_if(lines.rbegin(), start, [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }
  void hang_log_read(int i) {
    controller(i).hang_log_reads(true);
    ASSERT_TRUE(eventually([&] { return controller(i).held_commands() > 0; }));
  }
  int held() {
    int held = 0;
    for (int i = 0; i < 5; ++i) held += controller(i).held_commands();
    return held;
  }

  void run_row() {
    const PassCase& row = GetParam();
    store_group(row.group);
    if (row.held_drive >= 0) {
      const std::uint64_t sectors = kBlock / controller(row.held_drive).block_size();
      controller(row.held_drive).hold_writes_from(kDataBlocks / 2 * sectors, kDataBlocks * sectors);
    }
    start_service();
    ServiceTestAccess::stop_worker(*service_);
    row.arrange(*this);
    if (HasFatalFailure()) return;

    const std::uint64_t wanted = ipc_load(page().wanted_version);
    const std::string conf = stored_bytes();
    spdlog::info(kPassStart);
    ServiceTestAccess::run_pass(*service_, row.pass);

    EXPECT_EQ(logged_by_the_pass(row.line), row.logged ? 1 : 0) << row.line;
    EXPECT_EQ(locked([pd = any_drive(row.pd)] { return pd->state(); }), row.pd_state);
    EXPECT_EQ(locked([dg = group()] { return dg->state(); }), row.dg_state);
    EXPECT_EQ(stored_bytes() != conf, row.saved);
    EXPECT_EQ(ipc_load(page().wanted_version) != wanted, row.kicked);
    if (row.also) row.also(*this);
  }
};

void fail_internal_io_of_pd2(WorkerChecksTest& t) {
  const auto failing = t.drive(2);
  ServiceTestAccess::locked(*t.service_, [&] {
    sim::storage_driver()->knobs().failures().fail_nth("IOCTL_PCI_INTERNAL_IO", 1,
                                                       plat::ERROR_GEN_FAILURE);
    PciInternalIoRequest flush{};
    flush.type = PciInternalIoRequest::kFlush;
    EXPECT_LT(failing->internal_io(flush), 0);
  });
}

void log_1001_events(WorkerChecksTest&) {
  const auto events = DravoEventDB::instance();
  ASSERT_TRUE(events);
  while (events->count_events() < 1001)
    ASSERT_EQ(events->log_event(10007, {{"pd_id", "0"}}), 0);
  ASSERT_EQ(events->count_events(), 1001);
}

// The S.M.A.R.T. worker of PD2 waits in its log read, which began 16 s ago;
// the other workers wait in reads begun since, which are not late: a read
// begun before the clock moved is let go first.
void hang_smart_read_of_pd2(WorkerChecksTest& t) {
  set_drive_clock({.sleep_seconds = [](int) {}, .now_seconds = &fake_clock, .worker_pass_ms = 1});
  t.hang_log_read(2);
  fake_now += 16;
  for (const int i : {0, 1, 3, 4}) {
    t.hang_log_read(i);
    t.controller(i).hang_log_reads(false);
    ASSERT_TRUE(eventually([&] { return t.controller(i).held_commands() == 0; }));
    t.hang_log_read(i);
  }
}

void await_held_progress(WorkerChecksTest& t) { t.await_progress(false); }
void await_complete_progress(WorkerChecksTest& t) { t.await_progress(true); }

// PD1 came back during the resynchronisation, which starts over from 0.
void pin_finished_resync(WorkerChecksTest& t) {
  t.await_progress(true);
  ServiceTestAccess::locked(*t.service_, [dg = t.group()]() DRAVO_REQUIRES(service_lock) {
    dg->set_sync_pos(0);
    dg->pin_sync();
  });
}

void fail_pd1_and_pd2(WorkerChecksTest& t) {
  ServiceTestAccess::make_global_spare(*t.service_, pd_guid(4));
  t.report(1, kPdStateFailed);
  t.report(2, kPdStateFailed);
}

// PD4 replaces the failed PD1; its rebuild waits at its last block, and the
// list names a slot of no member. Held there, the rebuild's last command has
// begun and published, and nothing publishes again: no command can join one
// that ends the member.
void rebuild_list_names_an_unknown_slot(WorkerChecksTest& t) {
  const std::uint64_t blocks = t.locked([dg = t.group()] { return dg->member_sectors(); }) / 8;
  const std::uint64_t per_block = kBlock / t.controller(4).block_size();
  t.controller(4).hold_writes_from((blocks - 1) * per_block, blocks * per_block);
  ServiceTestAccess::make_global_spare(*t.service_, pd_guid(4));
  t.report(1, kPdStateFailed);
  ServiceTestAccess::run_pass(*t.service_, 1);
  ASSERT_EQ(t.locked([dg = t.group()] { return dg->state(); }), dvapi::DGS_RECOVERY);
  t.await_progress(false);
  ASSERT_EQ(ipc_load(t.page().rebuild_slot_count), 1);
  ipc_store(t.page().rebuild_slots[0], kUnknownSlot);
}

// A device-less drive flagged as a member, reported missing: it cannot be hot-removed.
void report_fake_member_missing(WorkerChecksTest& t) {
  ServiceTestAccess::locked(*t.service_, [pd = t.any_drive(5)]() DRAVO_REQUIRES(service_lock) {
    pd->join_dg(0, false);
    ASSERT_GT(pd->set_marker(dvapi::PDM_ONLINE), 0);  // it has no metadata to pass the check with
    ASSERT_EQ(pd->state(), dvapi::PDS_ONLINE);
  });
  t.report(5, kPdStateMissing);
}

void pd2_stored_offline(WorkerChecksTest&) {
  EXPECT_NE(WorkerChecksTest::stored_config().pd_map_v3().at(2).flags() & dvapi::PDF_DISABLED, 0u);
}
void events_kept(WorkerChecksTest&) { EXPECT_EQ(DravoEventDB::instance()->count_events(), 1001); }
void events_trimmed(WorkerChecksTest&) { EXPECT_EQ(DravoEventDB::instance()->count_events(), 1000); }

void sync_follows_the_page(WorkerChecksTest& t) {
  const std::uint64_t pos = ipc_load(t.page().progress_pos);
  EXPECT_LT(pos, ipc_load(t.page().progress_end));
  EXPECT_EQ(t.locked([dg = t.group()] { return dg->sync_pos(); }), static_cast<std::int64_t>(pos));
  EXPECT_EQ(WorkerChecksTest::stored_config().dg_map().at(0).sync_pos(), 0u);  // progress alone is not stored
}
void init_stored_finished(WorkerChecksTest&) {
  const auto& dg = WorkerChecksTest::stored_config().dg_map().at(0);
  EXPECT_EQ(static_cast<std::int64_t>(dg.sync_pos()), -1);
  EXPECT_EQ(dg.flags() & dvapi::DGF_INIT, 0u);
}
void resync_stored_from_zero(WorkerChecksTest& t) {
  EXPECT_EQ(t.locked([dg = t.group()] { return dg->sync_pos(); }), 0);
  const auto& dg = WorkerChecksTest::stored_config().dg_map().at(0);
  EXPECT_EQ(dg.sync_pos(), 0u);
  EXPECT_NE(dg.flags() & dvapi::DGF_RESYNC, 0u);
}
void one_member_replaced(WorkerChecksTest& t) {
  const auto members = WorkerChecksTest::stored_config().dg_map().at(0).physical_drives_map();
  EXPECT_EQ(members.at(1), pd_guid(4));
  EXPECT_EQ(members.at(2), pd_guid(2));
  EXPECT_EQ(t.logged_by_the_pass("DG0: replace failed PD"), 1);
  EXPECT_EQ(t.locked([pd = t.drive(4)] { return pd->state(); }), dvapi::PDS_REBUILD);
}
void rebuild_not_advanced(WorkerChecksTest& t) {
  EXPECT_EQ(t.locked([pd = t.drive(4)] { return pd->rebuild_pos(); }), 0);
}

// A mirror restarted dirty, in resync, with PD1 rebuilding: the kernels rebuild first.
void rebuild_follows_the_page(WorkerChecksTest& t) {
  const std::uint64_t pos = ipc_load(t.page().progress_pos);
  EXPECT_GT(pos, 0u);
  EXPECT_EQ(t.locked([pd = t.drive(1)] { return pd->rebuild_pos(); }), static_cast<std::int64_t>(pos));
  EXPECT_EQ(t.locked([dg = t.group()] { return dg->sync_pos(); }), 0);
}
void rebuilt_and_resync_stored(WorkerChecksTest& t) {
  const dvapi::DravoConfig stored = WorkerChecksTest::stored_config();
  EXPECT_EQ(stored.pd_map_v3().at(1).flags() & dvapi::PDF_DEGRADED, 0u);
  EXPECT_NE(stored.dg_map().at(0).flags() & dvapi::DGF_RESYNC, 0u);
  EXPECT_EQ(t.locked([dg = t.group()] { return dg->sync_pos(); }), 0);
}

constexpr StoredGroup kRaid5{};
constexpr StoredGroup kRaid6{.mode = dvapi::DGM_RAID6};
constexpr StoredGroup kInitialising{.init_type = dvapi::DGIT_BACKGROUND};
constexpr StoredGroup kUncleanlyStopped{.dirty = true};
constexpr StoredGroup kWithFakeDrive{.fake_drive = true};
constexpr StoredGroup kDirtyMirrorRebuilding{.mode = dvapi::DGM_RAID1, .dirty = true, .rebuilding = 1};

const PassCase kPassCases[] = {
    {"InternalIoFailureTakesTheDriveOffline", kRaid5, -1, fail_internal_io_of_pd2, 1,
     "error Failed to internal IO to PD2; mark offline", true, 2, dvapi::PDS_OFFLINE,
     dvapi::DGS_DEGRADED, true, pd2_stored_offline, true},
    {"EventsKeptOnPass7", kRaid5, -1, log_1001_events, 7, "Failed to purge", false, 0,
     dvapi::PDS_ONLINE, dvapi::DGS_OPTIMAL, false, events_kept, false},
    {"EventsTrimmedOnPass8", kRaid5, -1, log_1001_events, 8, "Failed to purge", false, 0,
     dvapi::PDS_ONLINE, dvapi::DGS_OPTIMAL, false, events_trimmed, false},
    {"SmartNotPolledOnPass15", kRaid5, -1, hang_smart_read_of_pd2, 15,
     "PD2: Failed to update S.M.A.R.T. (timedout)", false, 2, dvapi::PDS_ONLINE,
     dvapi::DGS_OPTIMAL, false, nullptr, false},
    {"SmartPolledOnPass16", kRaid5, -1, hang_smart_read_of_pd2, 16,
     "error PD2: Failed to update S.M.A.R.T. (timedout)", true, 2, dvapi::PDS_MISSING,
     dvapi::DGS_DEGRADED, true, nullptr, true},
    {"InitProgressMovesTheSyncPosition", kInitialising, 1, await_held_progress, 1,
     "debug DG0: init ", true, 1, dvapi::PDS_ONLINE, dvapi::DGS_INIT, false,
     sync_follows_the_page, false},
    {"InitCompleteIsStored", kInitialising, -1, await_complete_progress, 1, "debug DG0: init ",
     true, 1, dvapi::PDS_ONLINE, dvapi::DGS_OPTIMAL, true, init_stored_finished, true},
    {"PinnedResyncStartsOver", kUncleanlyStopped, -1, pin_finished_resync, 1,
     "debug DG0: resync ", true, 1, dvapi::PDS_ONLINE, dvapi::DGS_RESYNC, true,
     resync_stored_from_zero, true},
    {"ResyncLeavesTheRebuildItsProgress", kDirtyMirrorRebuilding, 1, await_held_progress, 1,
     "debug DG0: resync ", false, 1, dvapi::PDS_REBUILD, dvapi::DGS_RESYNC, false,
     rebuild_follows_the_page, false},
    {"RebuildEndsBeforeTheResync", kDirtyMirrorRebuilding, -1, await_complete_progress, 1,
     "debug DG0: resync ", false, 1, dvapi::PDS_ONLINE, dvapi::DGS_RESYNC, true,
     rebuilt_and_resync_stored, true},
    {"TwoFailedMembersOneSpare", kRaid6, -1, fail_pd1_and_pd2, 1,
     "info DG0: replace failed PD1 with PD4", true, 2, dvapi::PDS_FAILED, dvapi::DGS_RECOVERY,
     true, one_member_replaced, true},
    {"UnknownRebuildSlot", kRaid5, -1, rebuild_list_names_an_unknown_slot, 1,
     "error PDInst31: failed to get rebuild pd", true, 4, dvapi::PDS_REBUILD,
     dvapi::DGS_RECOVERY, false, rebuild_not_advanced, false},
    {"RefusedHotRemove", kWithFakeDrive, -1, report_fake_member_missing, 1,
     "): hot-remove failed: ", true, 5, dvapi::PDS_ONLINE, dvapi::DGS_OPTIMAL, false, nullptr,
     false},
};

TEST_P(WorkerChecksTest, OnePass) { run_row(); }

INSTANTIATE_TEST_SUITE_P(Cases, WorkerChecksTest, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace core_test
