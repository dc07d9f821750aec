// DriveGroupDescribe, ListDG, DriveGroupListID and DriveGroupEdit through
// DravoService: the fields against the group objects and the control page,
// the list rules, every edit row with what it may change, and the readiness
// refusal of all six drive-group operations.
#include <functional>

#include "server/core/tests/dg_ops_machine.h"
#include "server/store/cc_manager.h"

namespace {

using namespace dg_ops_test;

// The service with DG0 = RAID5 of PD0-2 and DG1 = RAID1 of PD3-4.
#define START_WITH_TWO_GROUPS()                  \
  start_service();                               \
  ASSERT_OK(create(dvapi::DGM_RAID5, {0, 1, 2})); \
  ASSERT_OK(create(dvapi::DGM_RAID1, {3, 4}))

// The reply comes back by value and the status through the pointer, so a caller can still inspect
// what a refused call left in the reply. Ids go into the request unchanged, repeats included, and
// are sent even when `all` is set.
dvapi::DriveGroupListReply list(DravoService& service, const std::vector<int>& ids, bool all,
                                grpc::Status* status) {
  dvapi::DriveGroupListRequest request;
  for (int id : ids) request.add_dg_ids(id);
  request.set_all(all);
  dvapi::DriveGroupListReply reply;
  *status = service.ListDG(request, reply);
  return reply;
}

// Keeps the order of the reply, so comparing the result with {0, 1} checks sorting and the absence
// of duplicates as well as membership.
std::vector<int> listed_ids(const dvapi::DriveGroupListReply& reply) {
  std::vector<int> ids;
  for (const auto& dg : reply.drive_groups()) ids.push_back(dg.dg_id());
  return ids;
}

// Steps: DG0 shown idle, then with the page saying a rebuild and a check run
// on it and the check manager holding an error; list and describe agree.
TEST_F(DriveGroupOps, DescribeAndListShowTheGroupAndThePage) {
  START_WITH_TWO_GROUPS();
  // The handle stays in a local for the whole test because `dg` is a reference into what it points
  // at.
  const auto shared = shared_group(0);
  DravoDriveGroup& dg = *shared;
  dvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(0);
  dvapi::DriveGroupDescribeReply idle;
  ASSERT_OK(service_->DriveGroupDescribe(request, idle));
  const dvapi::DriveGroupInfo& info = idle.drive_group();
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.uuid(), dg.uuid());
  EXPECT_EQ(info.mode(), dvapi::DGM_RAID5);
  EXPECT_EQ(info.state(), dg.state());
  EXPECT_EQ(info.block_num(), dg.total_blocks());
  EXPECT_EQ(info.free_block_num(), dg.free_blocks());
  EXPECT_EQ(info.used_block_num(), dg.used_blocks());
  EXPECT_EQ(std::vector<int>(info.pd_ids().begin(), info.pd_ids().end()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(info.vd_num(), 0);
  EXPECT_EQ(info.sync_cur_pos(), static_cast<std::uint64_t>(dg.sync_pos()));
  EXPECT_EQ(info.sync_end_pos(), dg.sync_sectors());
  // -1 stands for no rebuild; 0 could not, since it is the id of DG0 and is the value expected
  // once the page names that group.
  EXPECT_EQ(info.rebuilding_dg_id(), -1);
  EXPECT_FALSE(info.cc_running());
  EXPECT_FALSE(info.cc_error());
  EXPECT_EQ(info.attrs().size(), 1u);
  EXPECT_EQ(info.attrs().at("rebuild_speed"), rebuild_speed_name(dg.rebuild_speed()));
  EXPECT_FALSE(info.is_rescue_mode_enabled());
  EXPECT_FALSE(info.is_readonly_mode_enabled());
  EXPECT_TRUE(info.nqn().empty());
  EXPECT_EQ(info.estimate_time(), 0u);

  // The GPU's words for a group in progress, as the kernels write them. The
  // running kernels reset progress_dg to -1 when they find no background work,
  // so a call counts only when the stored word outlived it.
  const auto with_progress_on_dg0 = [&](const std::function<void()>& call) {
    // The loop is bounded so that a page that never keeps the word fails the test instead of
    // hanging it. `call` may run many times, so it must be repeatable and overwrite its results;
    // what remains afterwards comes from the last try.
    for (int tries = 0; tries < 1000; ++tries) {
      ipc_store(page().progress_dg, std::int16_t{0});
      call();
      if (ipc_load(page().progress_dg) == 0) return;
    }
    // FAIL returns from this lambda only, so the test body goes on with the checks after it.
    FAIL() << "the kernels kept resetting progress_dg";
  };
  // Slot 0 belongs to DG0. This word is what the later cc_running checks depend on, while cc_error
  // is raised separately through the check manager below.
  ipc_store(page().current_dg_slots[0].cc_policy, std::uint8_t{2});
  {
    HoldServiceLock hold(*service_);
    Access::cc_manager(*service_).set_dg_cc_error(0);
    // The two mode bits are OR-ed in so that the group's other flags survive. The lock is released
    // at the end of this block, before the service is called again.
    dg.set_flags(dg.flags() | dvapi::DGF_RESCUE | dvapi::DGF_READONLY);
  }
  dvapi::DriveGroupDescribeReply busy;
  with_progress_on_dg0([&] { ASSERT_OK(service_->DriveGroupDescribe(request, busy)); });
  EXPECT_EQ(busy.drive_group().rebuilding_dg_id(), 0);
  EXPECT_TRUE(busy.drive_group().cc_running());
  EXPECT_TRUE(busy.drive_group().cc_error());
  EXPECT_TRUE(busy.drive_group().is_rescue_mode_enabled());
  EXPECT_TRUE(busy.drive_group().is_readonly_mode_enabled());

  grpc::Status status;
  dvapi::DriveGroupListReply listed;
  with_progress_on_dg0([&] { listed = list(*service_, {0}, false, &status); });
  ASSERT_TRUE(status.ok());
  // Fatal on a wrong size, because the next line indexes element 0.
  ASSERT_EQ(listed.drive_groups_size(), 1);
  const dvapi::DriveGroupAbstract& abstract = listed.drive_groups(0);
  EXPECT_EQ(abstract.uuid(), dg.uuid());
  EXPECT_EQ(abstract.block_num(), dg.total_blocks());
  EXPECT_EQ(abstract.sync_end_pos(), dg.sync_sectors());
  EXPECT_EQ(abstract.rebuilding_dg_id(), 0);
  EXPECT_TRUE(abstract.cc_running());
  EXPECT_TRUE(abstract.cc_error());
  EXPECT_EQ(abstract.pd_ids_size(), 3);

  dvapi::DriveGroupDescribeRequest missing;
  // Only ids 0 and 1 are taken by the setup, so 3 is an id a group could have but none does.
  missing.set_dg_id(3);
  dvapi::DriveGroupDescribeReply none;
  const grpc::Status refused = service_->DriveGroupDescribe(missing, none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(refused.error_message(), "DG3 not found");
  EXPECT_TRUE(log_.has("warning DriveGroupDescribe: DG3 not found"));
}

TEST_F(DriveGroupOps, ListRulesAndListIds) {
  START_WITH_TWO_GROUPS();
  // No ids without `all` yields an empty list, not every group. One unknown id refuses the whole
  // request: {1, 9} returns nothing although DG1 exists. Repeats collapse and the order is
  // ascending, so {1, 1, 0, 1} gives {0, 1}. With `all` set the ids are ignored, so the unknown 9
  // is no error there.
  struct {
    std::vector<int> ids;
    bool all;
    grpc::StatusCode code;
    std::vector<int> listed;
  } cases[] = {
      {{}, false, grpc::StatusCode::OK, {}},
      {{1, 9}, false, grpc::StatusCode::NOT_FOUND, {}},
      {{1, 1, 0, 1}, false, grpc::StatusCode::OK, {0, 1}},
      {{1}, false, grpc::StatusCode::OK, {1}},
      {{9}, true, grpc::StatusCode::OK, {0, 1}},
  };
  for (const auto& c : cases) {
    grpc::Status status;
    const dvapi::DriveGroupListReply reply = list(*service_, c.ids, c.all, &status);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(listed_ids(reply), c.listed);
  }
  EXPECT_TRUE(log_.has("warning ListDG: DG9 not found"));

  dvapi::DriveGroupListIDReply ids;
  ASSERT_OK(service_->DriveGroupListID({}, ids));
  EXPECT_EQ(std::vector<std::uint32_t>(ids.dg_ids().begin(), ids.dg_ids().end()),
            (std::vector<std::uint32_t>{0, 1}));
}

// Every row on DG0 (speed high after creation); `setup` prepares its flags.
TEST_F(DriveGroupOps, EditRows) {
  START_WITH_TWO_GROUPS();
  using Flags = std::uint32_t;
  const Flags inconsistent = dvapi::DGF_INCONSISTENT;
  // Doubles as the mask that strips both bits from the starting flags below, so it has to cover
  // every flag the rows add.
  const Flags rescued = dvapi::DGF_INCONSISTENT | dvapi::DGF_RESCUE;
  struct Case {
    std::string attr, val;
    Flags flags;  // added to DG0's flags before the row
    grpc::StatusCode code;
    std::string text;
    // `kicks` means the page's wanted_version moved during the edit; `saves` means the bytes of
    // dravo.conf changed.
    bool kicks, saves;
  };
  // Row order matters, as speed and locating carry over from row to row: HIGH is refused as a
  // repeat only while the speed is still high, so it precedes Low, and "stop" changes the file
  // only because "start" ran just before. Speed values ignore case, as "Fast" is reported as
  // "fast", but attribute names and locating values do not. An unknown marker value is accepted
  // and changes nothing.
  const Case cases[] = {
      {"rebuild_speed", "HIGH", 0, grpc::StatusCode::FAILED_PRECONDITION,
       "DriveGroupEdit: rebuild_speed is already high", false, false},
      {"rebuild_speed", "Fast", 0, grpc::StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: fast", false, false},
      {"rebuild_speed", "Low", 0, grpc::StatusCode::OK, "", false, true},
      {"Rebuild_Speed", "low", 0, grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown attribute: Rebuild_Speed", false, false},
      {"locating", "Start", 0, grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start", false,
       false},
      {"locating", "start", 0, grpc::StatusCode::OK, "", false, true},
      {"locating", "stop", 0, grpc::StatusCode::OK, "", false, true},
      {"rescue_mode", "on", 0, grpc::StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state",
       false, false},
      {"rescue_mode", "off", inconsistent, grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: off",
       false, false},
      {"rescue_mode", "on", rescued, grpc::StatusCode::FAILED_PRECONDITION,
       "DG0 is already in rescue mode", false, false},
      {"rescue_mode", "on", inconsistent, grpc::StatusCode::OK, "", true, true},
      {"marker", "forced_online", 0, grpc::StatusCode::FAILED_PRECONDITION,
       "DG0 is not in failed state", false, false},
      {"marker", "forced_online", inconsistent, grpc::StatusCode::OK, "", true, true},
      {"marker", "other", inconsistent, grpc::StatusCode::OK, "", false, false},
  };
  const auto dg = shared_group(0);
  // Taken once, before the loop, so flags set by one row do not leak into the next. After the
  // successful rescue_mode row, for instance, the following marker row starts from base | 0 and is
  // refused as not failed.
  const Flags base = dg->flags() & ~rescued;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr + " " + c.val + " flags " + std::to_string(c.flags));
    {
      HoldServiceLock hold(*service_);
      dg->set_flags(base | c.flags);
    }
    // Both snapshots are taken after the flags are prepared, so only the effect of the edit itself
    // is measured.
    const std::string conf = conf_bytes();
    const std::uint64_t wanted = ipc_load(page().wanted_version);
    const grpc::Status status = edit(0, c.attr, c.val);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_EQ(ipc_load(page().wanted_version) != wanted, c.kicks);
    EXPECT_EQ(conf_bytes() != conf, c.saves);
  }
  EXPECT_TRUE(log_.has("warning DriveGroupEdit: rebuild_speed is already high"));
  EXPECT_TRUE(log_.has("info DG0: rebuild speed changed to low"));
  // A bad locating value is returned to the caller but not logged, unlike the repeated speed
  // checked above.
  EXPECT_FALSE(log_.has("Unknown value: Start"));
  EXPECT_TRUE(log_.has("info DG0: Start locating"));
  // Read from the stored record after all rows, so this also shows that the later saves for
  // locating, rescue mode and marker kept the new speed.
  EXPECT_EQ(stored_config().dg_map().at(0).rebuild_speed(), dvapi::RBS_LOW);
}

TEST_F(DriveGroupOps, LocatingMarksEveryMemberInTheRecord) {
  START_WITH_TWO_GROUPS();
  ASSERT_OK(edit(1, "locating", "start"));
  for (int i : {3, 4}) {
    // Start is checked on the live drive object and again in the stored record, since either could
    // be updated without the other.
    EXPECT_NE(drive(i)->flags() & dvapi::PDF_LOCATING, 0u);
    EXPECT_NE(stored_config().pd_map_v3().at(i).flags() & dvapi::PDF_LOCATING, 0u);
  }
  // PD0 belongs to DG0, so it shows that the edit stays within the members of DG1.
  EXPECT_EQ(stored_config().pd_map_v3().at(0).flags() & dvapi::PDF_LOCATING, 0u);
  ASSERT_OK(edit(1, "locating", "stop"));
  for (int i : {3, 4}) EXPECT_EQ(stored_config().pd_map_v3().at(i).flags() & dvapi::PDF_LOCATING, 0u);

  // The setup creates DG0 and DG1 only. The attribute and value are valid ones, which leaves the
  // missing group as the sole reason to refuse.
  const grpc::Status missing = edit(2, "locating", "start");
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "DG2 not found");
  EXPECT_TRUE(log_.has("warning DriveGroupEdit: DG2 not found"));
}

// Before Initialize every drive-group operation answers "Service not
// activated" and leaves its reply empty.
TEST_F(DriveGroupOps, EveryOperationRefusesBeforeInitialize) {
  DravoService& service = make_service();
  dvapi::DriveGroupCreateRequest create_request;
  // The create request is filled in because an empty one has its own refusal: RAID0 with no drives
  // answers FAILED_PRECONDITION on a running service. With a drive and a mode given, UNAVAILABLE
  // can be put down to readiness.
  create_request.add_pd_ids(0);
  create_request.set_mode(dvapi::DGM_RAID0);
  dvapi::DriveGroupDeleteRequest delete_request;
  delete_request.add_dg_ids(0);
  dvapi::DriveGroupListRequest list_request;
  list_request.set_all(true);

  dvapi::DriveGroupCreateReply created;
  dvapi::DriveGroupDeleteReply deleted;
  dvapi::DriveGroupDescribeReply described;
  dvapi::DriveGroupEditReply edited;
  dvapi::DriveGroupListReply listed;
  dvapi::DriveGroupListIDReply ids;
  // Each call is paired with its reply through the common Message base, so one loop can check six
  // different reply types. The lambdas capture by reference and the pointers refer to locals, so
  // the requests and replies must be declared before this table and outlive it.
  const std::vector<std::pair<std::function<grpc::Status()>, const google::protobuf::Message*>>
      operations = {
          {[&] { return service.CreateDG(create_request, created); }, &created},
          {[&] { return service.DeleteDG(delete_request, deleted); }, &deleted},
          {[&] { return service.DriveGroupDescribe({}, described); }, &described},
          {[&] { return service.DriveGroupEdit({}, edited); }, &edited},
          {[&] { return service.ListDG(list_request, listed); }, &listed},
          {[&] { return service.DriveGroupListID({}, ids); }, &ids},
      };
  for (const auto& [call, reply] : operations) {
    const grpc::Status status = call();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
    // A serialized size of zero covers all fields of any reply type at once, without naming them.
    EXPECT_EQ(reply->ByteSizeLong(), 0u);
  }
}

}  // namespace
