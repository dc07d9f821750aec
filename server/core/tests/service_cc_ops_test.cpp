// The consistency-check operations on a started core: settings, the current
// task as described, the manual start and stop, and what survives a restart.
#include <string>
#include <vector>

#include "server/core/tests/misc_ops_machine.h"
#include "server/store/cc_manager.h"

namespace misc_test {
namespace {

class CcOps : public MiscOpsTest {
 protected:
  // The reply carries exactly one current task even when none is running, which lets the tests
  // read cur_tasks().at(0) without a check of their own.
  dvapi::CCDescribeReply describe(DravoService& service) {
    dvapi::CCDescribeReply reply;
    EXPECT_TRUE(service.CCDescribe({}, reply).ok());
    EXPECT_EQ(reply.cur_tasks_size(), 1);
    return reply;
  }
  // With no ids the service picks the groups itself and honours the exclusions; a named group is
  // checked even if it is excluded.
  grpc::Status start(DravoService& service, const std::vector<std::uint32_t>& ids, int policy = 0) {
    dvapi::CCStartManualTaskRequest request;
    for (const std::uint32_t id : ids) request.add_dg_ids(id);
    request.set_policy(static_cast<dvapi::CCPolicy>(policy));
    dvapi::Void reply;
    return service.CCStartManualTask(request, reply);
  }
  // The list replaces the former exclusions, so an empty one clears them. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void exclude(DravoService& service, const std::vector<std::uint32_t>& ids) {
    dvapi::CCSetExcludedDGsRequest request;
    for (const std::uint32_t id : ids) request.add_dg_ids(id);
    dvapi::Void reply;
    ASSERT_TRUE(service.CCSetExcludedDGs(request, reply).ok());
  }
  static std::vector<std::uint32_t> excluded(const dvapi::CCDescribeReply& reply) {
    return {reply.excluded_dgs().begin(), reply.excluded_dgs().end()};
  }
};

// Steps: set exclusions 3,1,3, mode 9 (unchecked) and policy 0; describe and
// the stored file show them; a restart keeps them; an empty list clears.
TEST_F(CcOps, SettingsAreStoredUncheckedAndSurviveARestart) {
  DravoService& service = started();
  const dvapi::CCDescribeReply fresh = describe(service);
  EXPECT_FALSE(fresh.cur_tasks().at(0).running());
  EXPECT_EQ(fresh.cur_tasks().at(0).sub_tasks_size(), 0);

  // The repeated 3 and the order test the normalisation: describe() must give 1, 3, sorted and
  // without the duplicate.
  exclude(service, {3, 1, 3});
  dvapi::CCSetScheduleModeRequest mode;
  mode.set_mode(static_cast<dvapi::CCScheduleMode>(9));
  mode.set_base_epoch(1700000000);
  dvapi::Void none;
  ASSERT_TRUE(service.CCSetScheduleMode(mode, none).ok());
  dvapi::CCSetPolicyRequest policy;
  // The policy is first set to another value, so that CCP_NONE afterwards has to come from the
  // second call and cannot be a default that was never overwritten.
  policy.set_policy(dvapi::CCP_AUTO_FIX);
  ASSERT_TRUE(service.CCSetPolicy(policy, none).ok());
  policy.set_policy(dvapi::CCP_NONE);
  ASSERT_TRUE(service.CCSetPolicy(policy, none).ok());

  dvapi::CCDescribeReply reply = describe(service);
  EXPECT_EQ(excluded(reply), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(reply.schedule_mode(), 9);
  EXPECT_EQ(reply.schedule_base_epoch(), 1700000000);
  EXPECT_EQ(reply.cc_policy(), dvapi::CCP_NONE);
  EXPECT_EQ(reply.next_schedule_epoch(), -1) << "an unknown mode has no next start";
  EXPECT_EQ(stored_config().cc_conf().schedule_mode(), 9) << "committed at once";

  // A value other than CCP_NONE is stored before the restart, so that a policy lost on the way
  // would show.
  policy.set_policy(dvapi::CCP_AUTO_FIX);
  ASSERT_TRUE(service.CCSetPolicy(policy, none).ok());
  // The order matters: the service is shut down and released before the singletons restart, and
  // the new one is built on the fresh singletons. The reference service is dead after the reset,
  // so the rest uses again.
  ASSERT_TRUE(service.Shutdown());
  service_.reset();
  restart_process_singletons();
  DravoService& again = make_service();
  ASSERT_EQ(again.Initialize(), 0);
  reply = describe(again);
  EXPECT_EQ(excluded(reply), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(reply.schedule_mode(), 9);
  EXPECT_EQ(reply.schedule_base_epoch(), 1700000000);
  EXPECT_EQ(reply.cc_policy(), dvapi::CCP_AUTO_FIX);

  exclude(again, {});
  EXPECT_TRUE(excluded(describe(again)).empty());
}

// Only RAID0 groups, or the one redundant group excluded, leave nothing to check.
TEST_F(CcOps, AManualStartWithNothingToCheckAnswersNotFound) {
  struct Case {
    const char* name;
    std::vector<GroupSpec> groups;
    std::vector<std::uint32_t> excluded;
  };
  const Case cases[] = {
      {"raid0 only", {{dvapi::DGM_RAID0, {0}}, {dvapi::DGM_RAID0, {1}}}, {}},
      {"raid5 excluded", kFixtureGroups, {0}},
  };
  // Each case starts a service with its own groups, and the loop has to shut it down and release
  // it before the next one begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DravoService& service = started(c.groups);
    exclude(service, c.excluded);
    // Setting the exclusions is itself a commit, so the file and the kick count are noted after it
    // and just before the refused start.
    const std::string file = conf_bytes();
    const std::uint64_t kicks = Access::page(service)->wanted_version;
    // The log keeps its lines across the cases, so the test counts the increase by one and not the
    // total.
    const int lines = log_.count("error Failed to start manual CC: No suitable DGs for CC.");
    expect_status(start(service, {}), grpc::StatusCode::NOT_FOUND,
                  "Failed to start manual CC: No suitable DGs for CC.");
    EXPECT_EQ(log_.count("error Failed to start manual CC: No suitable DGs for CC."), lines + 1);
    EXPECT_EQ(conf_bytes(), file) << "a refusal commits nothing";
    EXPECT_EQ(Access::page(service)->wanted_version, kicks) << "and kicks nothing";
    EXPECT_EQ(describe(service).cur_tasks().at(0).sub_tasks_size(), 0);
    ASSERT_TRUE(service.Shutdown());
    service_.reset();
  }
}

// Steps: exclude DG0; start naming it: it is checked, its slot carries the
// CC byte; a second start answers 6 and the task stays; stop ends it; a
// second stop answers 5.
TEST_F(CcOps, AStartNamingAnExcludedGroupChecksItUntilStopped) {
  DravoService& service = started();
  exclude(service, {0});
  // Three ids lead to one sub-task: the second 0 is dropped as a duplicate and DG1 because it is
  // RAID0. A group that does not qualify is left out without failing the start, as long as another
  // remains.
  ASSERT_TRUE(start(service, {0, 0, 1}, dvapi::CCP_AUTO_FIX).ok());
  EXPECT_EQ(Access::page(service)->current_dg_slots[0].cc_policy, dvapi::CCP_AUTO_FIX)
      << "the kick published the checked group";
  dvapi::CCDescribeReply running = describe(service);
  // This reference points into running, which must stay alive until the start epoch is compared
  // below. The later tasks are copied instead, because describe() returns a temporary that is gone
  // at the end of the statement.
  const dvapi::CCTask& task = running.cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  ASSERT_EQ(task.sub_tasks_size(), 1) << "RAID0 DG1 does not qualify";
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), dg_uuid(service, 0));
  EXPECT_TRUE(stored_config().cc_conf().cur_task().running()) << "committed";

  // The second start carries the default policy 0, so the AUTO_FIX seen afterwards shows that a
  // refused request does not overwrite the running task.
  expect_status(start(service, {0}), grpc::StatusCode::ALREADY_EXISTS,
                "Failed to start manual CC: Another CC task is running.");
  const dvapi::CCTask still = describe(service).cur_tasks().at(0);
  EXPECT_TRUE(still.running());
  EXPECT_EQ(still.started_epoch(), task.started_epoch());
  EXPECT_EQ(still.policy(), dvapi::CCP_AUTO_FIX);

  dvapi::Void none;
  ASSERT_TRUE(service.CCStopCurrentTask({}, none).ok());
  const dvapi::CCTask stopped = describe(service).cur_tasks().at(0);
  EXPECT_FALSE(stopped.running());
  EXPECT_EQ(stopped.sub_tasks_size(), 0);
  // A stop empties the sub-tasks but keeps the task with its end time, so an idle record with an
  // end epoch is a task that has run.
  EXPECT_NE(stopped.end_epoch(), 0);
  EXPECT_EQ(Access::page(service)->current_dg_slots[0].cc_policy, 0) << "stop kicks too";
  expect_status(service.CCStopCurrentTask({}, none), grpc::StatusCode::NOT_FOUND,
                "Failed to stop current CC: No running CC task.");
  EXPECT_EQ(log_.count("error Failed to stop current CC: No running CC task."), 1);
}

// A stored finished task whose second sub-task's group is gone.
TEST_F(CcOps, ASubTaskOfADeletedGroupKeepsUuidZero) {
  // The task is written into the stored configuration before a service exists, so Initialize() has
  // to load it as it stands. The running flag is left unset, and the sub-tasks get a group id but
  // no UUID.
  store_groups(4, kFixtureGroups, {}, [](dvapi::DravoConfig& config) {
    dvapi::CCTask& task = *config.mutable_cc_conf()->mutable_cur_task();
    task.set_started_epoch(100);
    task.set_end_epoch(200);
    task.add_sub_tasks()->set_dg_id(0);
    task.add_sub_tasks()->set_dg_id(3);
  });
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  const dvapi::CCTask task = describe(service).cur_tasks().at(0);
  ASSERT_EQ(task.sub_tasks_size(), 2);
  // No UUID was stored, so this one must be looked up from the live group when the task is
  // described. DG3 has no group to ask: its sub-task stays in the list with its id, and the UUID
  // remains 0.
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), dg_uuid(service, 0));
  EXPECT_EQ(task.sub_tasks(1).dg_id(), 3u);
  EXPECT_EQ(task.sub_tasks(1).dg_uuid(), 0u);
}

}  // namespace
}  // namespace misc_test
