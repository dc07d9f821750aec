// The list, describe, delete, edit, consistency-check, replace, version and test commands
// as the real dravoctl runs them: against a recording stand-in of the management services
// (every request kept, canned replies) and a fixture root with the md boot-drive group.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

#include "client/tests/dravoctl_run.h"
#include "client/tests/md_fixture.h"
#include "client/tests/read_text.h"
#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/testing/fresh_root.h"
#include "proto/ping_answer_mask.h"

namespace dravoctl::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using grpc::ServerContext;
using grpc::Status;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every request as "<Method> <fields>", in the order they came.
class Recorder {
 public:
  // ShortDebugString leaves out fields that hold their default. A request with nothing else set is
  // therefore the method name and one trailing space, as in "CCStartManualTask ", and an id of 0
  // in a single field does not show.
  template <class M>
  void Add(const std::string& method, const M& m) {
    // Handlers run on the server's threads while the test reads from its own, so every access to
    // calls_ takes this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(method + " " + m.ShortDebugString());
  }
  // Returns a copy made under the lock, so a caller can walk it while a handler appends.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The space ends the method name, so "DriveGroupList" does not match a longer name that starts
  // the same way. Calls() takes the lock itself; taking it here as well would deadlock, as the
  // mutex is not recursive.
  bool Called(const std::string& method) {
    for (const std::string& c : Calls())
      if (c.starts_with(method + " ")) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Canned replies of the public service. A handler that records does so before it decides on its
// answer, so a request refused with an error status is in the list as well. Ping, DriveGroupListID
// and CCDescribe leave no record and never appear in the exact call lists the tests compare.
class RecordingPublic final : public dvapi::DravoAPIPublic::Service {
 public:
  explicit RecordingPublic(Recorder& r) : rec(r) {}

  Status Ping(ServerContext*, const dvapi::PingRequest* r, dvapi::PingReply* a) override {
    // The answer depends on the seed of the request, so a fixed reply would not do.
    a->set_seed(r->seed() ^ dvapi::PingAnswerMask);
    return Status::OK;
  }
  Status Version(ServerContext*, const dvapi::VersionRequest* r, dvapi::VersionReply* a) override {
    rec.Add("Version", *r);
    a->set_product_line("Ostrevo");
    a->set_server_version("1.2.3-4");
    return Status::OK;
  }
  Status PhysicalDriveList(ServerContext*, const dvapi::PhysicalDriveListRequest* r,
                           dvapi::PhysicalDriveListReply* a) override {
    rec.Add("PhysicalDriveList", *r);
    // Sent as 1, then 0, while the list test expects drive 0 first: the order of the page is the
    // client's work.
    for (int id : {1, 0}) {
      dvapi::PhysicalDriveInfo* pd = a->add_physical_drives();
      pd->set_pd_id(id);
      pd->set_dg_id(-1);
      pd->set_slot_id(-1);
      pd->set_guid("nqn.sim:" + std::to_string(id) + "  ");
      pd->set_model("Sim\tNVMe  ");
      pd->set_sector_num(2000000);
      pd->set_state(dvapi::PDS_UNCONFIGURED_GOOD);
      pd->set_numa_node(-1);
    }
    return Status::OK;
  }
  Status DriveGroupList(ServerContext*, const dvapi::DriveGroupListRequest* r,
                        dvapi::DriveGroupListReply* a) override {
    rec.Add("DriveGroupList", *r);
    // One group per requested id and no others, so the page shows which ids the client asked for.
    for (int id : r->dg_ids()) {
      dvapi::DriveGroupAbstract* dg = a->add_drive_groups();
      dg->set_dg_id(id);
      dg->set_mode(dvapi::DGM_RAID5);
      dg->set_state(dvapi::DGS_OPTIMAL);
    }
    return Status::OK;
  }
  Status DriveGroupListID(ServerContext*, const dvapi::DriveGroupListIDRequest*,
                          dvapi::DriveGroupListIDReply* a) override {
    // The ids that completion and the hotspare check treat as existing. The loop takes no lock, so
    // tests change existing_dgs between client runs, never during one.
    for (std::uint32_t id : existing_dgs) a->add_dg_ids(id);
    return Status::OK;
  }
  Status VirtualDriveList(ServerContext*, const dvapi::VirtualDriveListRequest* r,
                          dvapi::VirtualDriveListReply*) override {
    rec.Add("VirtualDriveList", *r);
    return Status::OK;
  }
  Status EventList(ServerContext*, const dvapi::EventListRequest* r,
                   dvapi::EventListReply* a) override {
    rec.Add("EventList", *r);
    // Both events carry the same time and come as 2, then 1; the printed list has to start with 1.
    for (std::uint64_t id : {2, 1}) {
      dvapi::EventInfo* e = a->add_event_list();
      e->set_id(id);
      e->set_epoch(1700000000);
      e->set_severity(dvapi::EVS_WARN);
      e->set_event_type(20009);
      e->set_message_version(1);
      (*e->mutable_event_keys())["dg_id"] = std::to_string(id);
    }
    return Status::OK;
  }
  Status PhysicalDriveDescribe(ServerContext*, const dvapi::PhysicalDriveDescribeRequest* r,
                               dvapi::PhysicalDriveDescribeReply* a) override {
    rec.Add("PhysicalDriveDescribe", *r);
    dvapi::PhysicalDriveDetailInfo* pd = a->mutable_physical_drive_detail();
    pd->set_pd_id(r->pd_id());
    pd->set_model("Sim\x1b[2J");  // firmware texts may hold terminal controls
    pd->set_serial("S\xc2\x9b" "1");
    pd->set_state(dvapi::PDS_ONLINE);
    // The page shows 37 degrees as 310 Kelvin, that is 37 + 273.
    pd->mutable_smart_log()->set_temperature(37);
    // The high half is 1 and the low half stays 0, so the full count is 2^64 =
    // 18446744073709551616. It does not fit 64 bits, and a client that dropped the high half would
    // print 0.
    pd->mutable_smart_log()->set_power_cycles_high(1);
    return Status::OK;
  }
  Status DriveGroupDescribe(ServerContext*, const dvapi::DriveGroupDescribeRequest* r,
                            dvapi::DriveGroupDescribeReply* a) override {
    rec.Add("DriveGroupDescribe", *r);
    // NOT_FOUND is gRPC code 5, which the client hands on as its exit code.
    if (r->dg_id() < 0) return {grpc::StatusCode::NOT_FOUND, "DG -1 not found"};
    // The page multiplies this by 4096 bytes per block: 390703446 * 4096 = 1600321314816 bytes,
    // shown as 1.6 TB.
    a->mutable_drive_group()->set_block_num(390703446);
    return Status::OK;
  }
  Status ConfigDescribe(ServerContext*, const dvapi::ConfigDescribeRequest* r,
                        dvapi::ConfigDescribeReply* a) override {
    rec.Add("ConfigDescribe", *r);
    if (r->type() == dvapi::CT_SED) {
      // The server may run ConfigEdit on another thread, so sed_guids is read under the lock.
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& g : sed_guids) a->mutable_sed_reply()->add_guids(g);
      return Status::OK;
    }
    dvapi::LedConfig* led = a->mutable_led_conf();
    led->set_vendor("Sim");
    // Addresses and domains are paired by index. Address 0 with domain 1 is printed as 0x01000000,
    // the domain shifted left by 24 bits; the second pair gives 0x00010100.
    led->add_led_bdf(0);
    led->add_led_bdf(0x10100);
    led->add_led_domain(1);  // the second bdf has no domain: 0
    led->set_use_conf_addr(true);
    (*led->mutable_pwr_state())[1] = 0x5;
    (*led->mutable_special_pattern())[6].add_pattern_steps()->set_ms(125);
    (*led->mutable_special_pattern())[4].add_pattern_steps()->set_stat(dvapi::LS_BLINK);
    return Status::OK;
  }
  Status ConfigEdit(ServerContext*, const dvapi::ConfigEditRequest* r,
                    dvapi::ConfigEditReply*) override {
    rec.Add("ConfigEdit", *r);
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the GUIDs and drops the keys. The list grows over the runs of a test, and a later
    // "describe config sed" counts what earlier edits sent.
    for (const auto& [guid, key] : r->sed_conf().key_map()) sed_guids.push_back(guid);
    return Status::OK;
  }
  Status ConfigDelete(ServerContext*, const dvapi::ConfigDeleteRequest* r,
                      dvapi::ConfigDeleteReply*) override {
    rec.Add("ConfigDelete", *r);
    return Status::OK;
  }
  Status DriveGroupDelete(ServerContext*, const dvapi::DriveGroupDeleteRequest* r,
                          dvapi::DriveGroupDeleteReply*) override {
    rec.Add("DriveGroupDelete", *r);
    return Status::OK;
  }
  Status VirtualDriveDelete(ServerContext*, const dvapi::VirtualDriveDeleteRequest* r,
                            dvapi::VirtualDriveDeleteReply* a) override {
    // The call itself succeeds while its reply names VD1 as failed, whatever ids were asked for. A
    // partial failure of this kind reaches the client in the reply, not in the status.
    rec.Add("VirtualDriveDelete", *r);
    dvapi::FailedIDStatus* failed = a->add_failed_vds();
    failed->set_id(1);
    failed->set_code(9);
    failed->set_error_message("VD1 is not the last VD");
    return Status::OK;
  }
  Status EventDelete(ServerContext*, const dvapi::EventDeleteRequest* r, dvapi::Void*) override {
    rec.Add("EventDelete", *r);
    return Status::OK;
  }
  Status PhysicalDriveEdit(ServerContext*, const dvapi::PhysicalDriveEditRequest* r,
                           dvapi::PhysicalDriveEditReply*) override {
    rec.Add("PhysicalDriveEdit", *r);
    // Only drive 1 is refused, so an edit of 0-2 meets a failure between two successes.
    if (r->pd_id() == 1) return {grpc::StatusCode::FAILED_PRECONDITION, "PD1 is a hot spare"};
    return Status::OK;
  }
  Status PhysicalDriveReplace(ServerContext*, const dvapi::PhysicalDriveReplaceRequest* r,
                              dvapi::PhysicalDriveReplaceReply*) override {
    rec.Add("PhysicalDriveReplace", *r);
    return Status::OK;
  }
  Status CCSetScheduleMode(ServerContext*, const dvapi::CCSetScheduleModeRequest* r,
                           dvapi::Void*) override {
    rec.Add("CCSetScheduleMode", *r);
    return Status::OK;
  }
  Status CCSetPolicy(ServerContext*, const dvapi::CCSetPolicyRequest* r, dvapi::Void*) override {
    rec.Add("CCSetPolicy", *r);
    return Status::OK;
  }
  Status CCSetExcludedDGs(ServerContext*, const dvapi::CCSetExcludedDGsRequest* r,
                          dvapi::Void*) override {
    rec.Add("CCSetExcludedDGs", *r);
    return Status::OK;
  }
  Status CCStartManualTask(ServerContext*, const dvapi::CCStartManualTaskRequest* r,
                           dvapi::Void*) override {
    rec.Add("CCStartManualTask", *r);
    return Status::OK;
  }
  // Three subtasks cover the states of the page. The first, with its group id left at 0, is at 25
  // of 100 and shows 25.00%; the second has no start time and shows Pending; the third has started
  // but has an end of 0, and has to show 0.00% without dividing by it.
  Status CCDescribe(ServerContext*, const dvapi::Void*, dvapi::CCDescribeReply* a) override {
    a->set_schedule_mode(dvapi::CCS_DAILY);
    a->set_cc_policy(dvapi::CCP_AUTO_FIX);
    a->add_excluded_dgs(1);
    dvapi::CCTask& task = (*a->mutable_cur_tasks())[0];
    task.set_running(true);
    dvapi::CCSubTask* s = task.add_sub_tasks();
    s->set_started_epoch(1700000000);
    s->set_cur_pos(25);
    s->set_end_pos(100);
    task.add_sub_tasks()->set_dg_id(2);
    dvapi::CCSubTask* empty = task.add_sub_tasks();  // started, with no length yet
    empty->set_dg_id(3);
    empty->set_started_epoch(1700000000);
    return Status::OK;
  }

  // Borrowed from the fixture, which declares its Recorder before this service and so keeps it
  // alive longer.
  Recorder& rec;
  std::vector<std::uint32_t> existing_dgs = {0, 1, 2};
  // Guards sed_guids; the Recorder has a lock of its own.
  std::mutex mutex;
  std::vector<std::string> sed_guids;
};

// Sets two of the four counters, leaving the others at 0, which the page of the test command still
// has to print. Nothing is recorded here.
class RecordingPrivate final : public dvapi::DravoAPIPrivate::Service {
 public:
  Status Test(ServerContext*, const dvapi::TestRequest*, dvapi::TestReply* a) override {
    a->set_total_gpu_request(7);
    a->set_inflight_cpu_request(3);
    return Status::OK;
  }
  Status ExtendedVersion(ServerContext*, const dvapi::ExtendedVersionRequest*,
                         dvapi::ExtendedVersionReply* a) override {
    a->set_kmod_version("kmod 9.8");
    return Status::OK;
  }
};

class Commands : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    // Comes first because the md fixture below is built under root_.
    FreshRoot::SetUp();
    ::unsetenv("ProgramFiles");
    ::setenv("TZ", "UTC", 1);
    md_ = std::make_unique<MdFixture>(root_ / "linux");
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. port_ is filled in by BuildAndStart and means nothing before it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&public_);
    builder.RegisterService(&private_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  // Calls still open after one second are cancelled, so a client that hangs cannot hold up the end
  // of the test.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  // The port goes right after the verb, so a "--" among the arguments stays theirs.
  Outcome Dravo(std::vector<std::string> args, const std::string& input = "",
                const char* stdout_file = nullptr) {
    // begin() + 1 needs at least one word, so an empty command line runs without a port. With a
    // verb, {"list", "pd"} becomes list --daemon-port N pd.
    if (!args.empty()) args.insert(args.begin() + 1, {"--daemon-port", std::to_string(port_)});
    return RunDravoctl(args, input, stdout_file);
  }
  // The md group 4 of drives 32 and 33, VD 0 on md127 rebuilding at 25%.
  void BootGroup() {
    md_->Nvme("nvme0n1", "nqn.boot:0");
    md_->Nvme("nvme1n1", "nqn.boot:1");
    // "a1" ties the array to the group in the config written below, and it returns at the end of
    // the NQN that the describe test expects. The progress "1024 / 4096" is a quarter, the 25.00%
    // of the REBUILD states.
    md_->Array({"md127", "a1", {{"nvme0n1p2", "in_sync"}, {"nvme1n1p2", "in_sync", "0"}}, "clean",
                "1", "1024 / 4096"});
    md_->Config(MdFixture::BootGroup("a1"));
  }
  // The client's log, message catalogue and server program all lie below this directory, inside
  // the test's own root.
  fs::path ProgramFile(const std::string& relative) const {
    return root_ / "C" / "Program Files" / "Ostrevo" / relative;
  }

  std::unique_ptr<MdFixture> md_;
  Recorder rec_;
  RecordingPublic public_{rec_};
  RecordingPrivate private_;
  // Declared after both services and so destroyed before them: the builder was given bare
  // pointers, and the server must not outlive what they point to.
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Two drives come from the server and two from the md group, which makes the 4 in the heading. The
// merged page is ordered by id: 0, 1, 32, 33.
TEST_F(Commands, ListPhysicalDrivesBesideTheMdDrives) {
  BootGroup();
  Outcome run = Dravo({"list", "pd"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "List physical drive successfully.\n");
  EXPECT_TRUE(Has(run.out, "PD ID (4)")) << run.out;
  // The space after each GUID ends it, so a longer GUID with the same start is not mistaken for
  // it. The order is judged by where each one begins in the page.
  const size_t pd0 = run.out.find("nqn.sim:0 "), pd1 = run.out.find("nqn.sim:1 "),
               pd32 = run.out.find("nqn.boot:0 "), pd33 = run.out.find("nqn.boot:1 ");
  EXPECT_TRUE(pd0 < pd1 && pd1 < pd32 && pd32 < pd33) << run.out;
  EXPECT_TRUE(Has(run.out, "/dev/nvme0")) << run.out;  // wrapped at the GUID's width
  EXPECT_TRUE(Has(run.out, "Sim?NVMe")) << run.out;
  EXPECT_TRUE(Has(run.out, "REBUILD")) << run.out;  // drive 33 rebuilds

  rec_.Clear();
  // Group 4 belongs to md, so the client can answer from the local files, and asking the server
  // for drives would be wrong.
  run = Dravo({"list", "pd", "--dg-id", "4", "--format", "json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(rec_.Called("PhysicalDriveList"));
  const nlohmann::json rows = nlohmann::json::parse(run.out)["Result"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["PdId"], 32);
  EXPECT_EQ(rows[0]["State"], "ONLINE");
  EXPECT_EQ(rows[1]["Guid"], "nqn.boot:1");

  // A group that exists nowhere ends with 5, the code of NOT_FOUND, while two flags that exclude
  // each other are a refused argument and end with 3.
  run = Dravo({"list", "pd", "--dg-id", "9"});
  EXPECT_EQ(run.code, 5);
  EXPECT_EQ(run.err, "List physical drive failed: DG9 not found\n");
  run = Dravo({"list", "pd", "--free", "--dg-id", "0"});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Cannot specify DG when listing free PDs"));
}

TEST_F(Commands, ListGroupsAndVirtualDrivesAskTheServerOnlyForItsIds) {
  BootGroup();
  // The list is split by owner: 1 and 2 go to the server, 4 is read from md, and both parts meet
  // in one page.
  Outcome run = Dravo({"list", "dg", "--dg-id", "1-2,4"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"DriveGroupList dg_ids: 1 dg_ids: 2"});
  EXPECT_TRUE(Has(run.out, "RAID1 ")) << run.out;
  EXPECT_TRUE(Has(run.out, "REBUILD")) << run.out;

  rec_.Clear();
  // No group is named, so VD 0 is looked for on both sides. The server's reply is empty, which
  // leaves the md drive as the single row.
  run = Dravo({"list", "vd", "--vd-id", "0", "--format", "json"});
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"VirtualDriveList vd_ids: 0"});
  const nlohmann::json rows = nlohmann::json::parse(run.out)["Result"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["State"], "REBUILD (25.00%)");
  EXPECT_EQ(rows[0]["DevPath"], "/dev/md127");

  run = Dravo({"list", "dg", "--dg-id", "x"});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Specified DG ID in incorrect format: x"));
  run = Dravo({"list", "vd", "extra"});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Requires no argument"));
}

TEST_F(Commands, ListEvents) {
  // An event's type picks the entry by code, its message version picks the text, and its keys fill
  // the placeholders: type 20009, version 1 and dg_id 1 give "DG1 created". The printed severity
  // is the WARNING of the event, not the INFO written here.
  MdFixture::Write(ProgramFile("l10n/en-us.json"),
                   R"({"e": {"code": 20009, "severity": "INFO", "messages": {"1": "DG${dg_id} created"}}})");
  Outcome run = Dravo({"list", "event", "-s", "Warning", "--start-time", "2023-11-01 00:00:00"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::vector<std::string> calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // 1698796800 is 2023-11-01 00:00:00 in UTC, the zone SetUp puts in TZ. In another zone the same
  // argument would give another number.
  EXPECT_TRUE(Has(calls[0], "starttime: 1698796800 ") && Has(calls[0], "severity: EVS_WARN"))
      << calls[0];
  EXPECT_EQ(run.out,
            "[2023-11-14 22:13:20 +0000 UTC][WARNING] DG1 created\n"
            "[2023-11-14 22:13:20 +0000 UTC][WARNING] DG2 created\n");

  run = Dravo({"list", "event", "-s", "error"});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Unknown severity: error"));

  const fs::path file = root_ / "out.txt";
  run = Dravo({"list", "event", "-o", file.string(), "--format", "json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  std::ifstream in(file);
  const nlohmann::json written = nlohmann::json::parse(in);
  EXPECT_EQ(written["Result"].size(), 2u);
  // The exported file is open to its owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

  // A refused flag leaves the output file as it was; a final symbolic link is not followed.
  const fs::path link = root_ / "link.txt";
  fs::create_symlink(file, link);
  // The next three runs have to fail before they touch the file: a bad time and an unknown
  // severity with 3, the symbolic link with 2. The content is compared once, after all three.
  const std::string before = ReadText(file);
  EXPECT_EQ(Dravo({"list", "event", "-o", file.string(), "--start-time", "bad"}).code, 3);
  EXPECT_EQ(Dravo({"list", "event", "-o", file.string(), "-s", "error"}).code, 3);
  run = Dravo({"list", "event", "-o", link.string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Has(run.err, "open " + link.string() + ": ")) << run.err;
  EXPECT_EQ(ReadText(file), before);

  // A page that cannot be written is a failure, in a file or on standard output.
  run = Dravo({"list", "event", "-o", "/dev/full", "--format", "json"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "List event failed: write /dev/full: No space left on device\n");
  // The third argument is the file that becomes the program's standard output. Every write to
  // /dev/full fails with ENOSPC, and the message names the stream where the run before named a
  // path.
  run = Dravo({"list", "event", "--format", "json"}, "", "/dev/full");
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Has(run.err, "List event failed: write standard output: No space left on device\n"))
      << run.err;

  // A second export replaces the first whole; a failed one keeps the earlier one and leaves
  // no new file beside it.
  run = Dravo({"list", "event", "-o", file.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string page = ReadText(file);
  EXPECT_EQ(page, "[2023-11-14 22:13:20 +0000 UTC][WARNING] DG1 created\n"
                  "[2023-11-14 22:13:20 +0000 UTC][WARNING] DG2 created\n");
  // The longest file name is taken: the new file's name beside it stays within the limit.
  const fs::path longest = root_ / std::string(255, 'e');
  run = Dravo({"list", "event", "-o", longest.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(ReadText(longest), page);
  fs::remove(longest);
  // Without the catalogue the next export fails, at a moment when the output file already holds a
  // good page that has to survive.
  fs::remove(ProgramFile("l10n/en-us.json"));
  run = Dravo({"list", "event", "-o", file.string()});
  EXPECT_EQ(run.code, 2);
  // The cause once on a line of its own, then in the result line.
  ASSERT_TRUE(run.err.starts_with("Get Event List failed: ")) << run.err;
  // 23 is the length of "Get Event List failed: ", so this is the rest of the first line. The
  // cause is taken from the output because only its repetition is checked, not its wording.
  const std::string cause = run.err.substr(23, run.err.find('\n') - 23);
  EXPECT_EQ(run.err, "Get Event List failed: " + cause + "\nList event failed: " + cause + "\n");
  EXPECT_EQ(ReadText(file), page);
  // A new file starts out under a name beginning with ".out.txt" next to the target; none may be
  // left over after the failed run.
  for (const fs::directory_entry& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".out.txt")) << e.path();
}

// The page goes nowhere it would destroy the client's own files or reach another account,
// and a FIFO nobody reads is refused, not waited on.
TEST_F(Commands, ListEventOutputKeepsToTheOperatorsFiles) {
  const std::string catalogue =
      R"({"e": {"code": 20009, "severity": "INFO", "messages": {"1": "DG${dg_id} created"}}})";
  MdFixture::Write(ProgramFile("l10n/en-us.json"), catalogue);
  // Creates the log and gives it content, so the loop below can tell whether naming the log as
  // output damaged it.
  ASSERT_EQ(Dravo({"version"}).code, 0);  // the log holds a command line
  const fs::path log = ProgramFile("logs/dravoctl.log");
  const fs::path lonely = root_ / "lonely.fifo", foreign = root_ / "foreign.fifo",
                 own = root_ / "own.fifo";
  for (const fs::path& fifo : {lonely, foreign, own}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Giving a file to another account needs root privileges; without them the test stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // A non-blocking open for reading succeeds with no writer present. Both FIFOs get their reader
  // now, so "foreign" can be refused for its owner alone, while "lonely" stays without one.
  const int foreign_reader = ::open(foreign.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int own_reader = ::open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(foreign_reader, 0);
  ASSERT_GE(own_reader, 0);

  // Should an open wait for a reader, one comes after 10 s, and the row fails.
  std::atomic<bool> finished{false};
  // A hundred steps of 100 ms make up the 10 s. The flag is read at every step, so on a normal run
  // the thread ends within about one step of being told.
  std::thread late_reader([&] {
    for (int i = 0; i < 100 && !finished; ++i) std::this_thread::sleep_for(100ms);
    if (!finished) ::close(::open(lonely.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  });
  struct Row {
    fs::path output;
    int code;
    std::string err;  // in the result line
  };
  // The second row writes the catalogue's path with "/./" in it, so comparing path texts would not
  // recognise the file. The last two rows show that special files are not refused as such: a FIFO
  // with a reader and the right owner is accepted, and so is /dev/null.
  for (const Row& r : {Row{log, 2, "open " + log.string() + ": a file of dravoctl's own"},
                       Row{ProgramFile("l10n/./en-us.json"), 2, ": a file of dravoctl's own"},
                       Row{lonely, 2, "open " + lonely.string() + ": no process reads it"},
                       Row{foreign, 2, "open " + foreign.string() + ": owned by uid 65534, not by this account"},
                       Row{own, 0, "List event successfully."},
                       Row{"/dev/null", 0, "List event successfully."}}) {
    SCOPED_TRACE(r.output.string());
    const std::string log_before = ReadText(log);
    const Outcome run = Dravo({"list", "event", "-o", r.output.string()});
    EXPECT_EQ(run.code, r.code) << run.err;
    EXPECT_TRUE(Has(run.err, r.err)) << run.err;
    // A run adds its own command line to the log, so the earlier text has to be the beginning of
    // the new text. The catalogue has to stay exactly as it was.
    EXPECT_TRUE(ReadText(log).starts_with(log_before));
    EXPECT_EQ(ReadText(ProgramFile("l10n/en-us.json")), catalogue);
  }
  // Set before the join, which would otherwise wait for the rest of the 10 s.
  finished = true;
  late_reader.join();
  // Zeroed, so that a short read leaves a terminated text for the search below.
  char page[4096] = {};
  // With no writer left, reading an empty FIFO returns 0 at once, so anything above 0 would mean
  // that the page had leaked.
  EXPECT_LE(::read(foreign_reader, page, sizeof page), 0);  // not a byte came
  // The page is still there after the client has ended because this descriptor kept the FIFO open.
  // A FIFO closed at both ends loses its content.
  EXPECT_GT(::read(own_reader, page, sizeof page), 0);
  EXPECT_TRUE(Has(page, "DG1 created")) << page;
  ::close(foreign_reader);
  ::close(own_reader);
}

TEST_F(Commands, DescribeDrivesAndGroups) {
  Outcome run = Dravo({"describe", "pd", "0"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "37°C (310 Kelvin)")) << run.out;
  EXPECT_TRUE(Has(run.out, "Model:              Sim?[2J\nSerial:             S?1\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "Power Cycles                             : 18446744073709551616"))
      << run.out;
  const size_t smart = run.out.find("SMART Log:");
  ASSERT_NE(smart, std::string::npos);
  // Counts the line ends from the heading to the end of the page, so a row added or lost is
  // noticed even if no other check names it.
  EXPECT_EQ(std::count(run.out.begin() + long(smart), run.out.end(), '\n'), 23);
  EXPECT_TRUE(Has(run.out, "Critical Warning") &&
              run.out.find("Critical Warning") < run.out.find("Thermal Management T2 Total Time"));

  run = Dravo({"describe", "pd", "0", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(run.out)["Result"]["Model"], "Sim\x1b[2J");  // JSON escapes

  // Ids are accepted up to 4294967295, the largest 32-bit unsigned value, and travel as a signed
  // field, where that value is -1. One more, 4294967296, is refused in the table below.
  run = Dravo({"describe", "pd", "4294967295"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(rec_.Calls().back(), "PhysicalDriveDescribe pd_id: -1");
  struct Refusal {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  // BootGroup has not run in this test, so DG4 and PD33 do not exist. The large negative rows
  // guard the step from a wide number to 32 bits: -4294967295 + 2^32 is 1, so cutting before
  // checking would describe another drive. -2147483649 is one below the smallest signed 32-bit
  // value.
  const Refusal refusals[] = {
      {{"describe", "pd", "4294967296"}, 3, "Specified PD ID incorrect format: "},
      {{"describe", "dg", "8"}, 3, "Specified DG ID incorrect format: "},
      {{"describe", "dg", "4"}, 2, "Describe drive group DG4 failed: DG4 does not exist\n"},
      {{"describe", "pd", "33"}, 2, "Describe physical drive PD33 failed: PD33 does not exist\n"},
      {{"describe", "vd", "4", "0", "--format", "json"}, 5, "DG4 does not exist"},
      {{"describe", "config", "Led"}, 5, "Unknown config: Led"},
      {{"describe", "dg", "--", "-1"}, 5, "DG -1 not found"},
      {{"describe", "dg", "-1"}, 5, "DG -1 not found"},  // a negative id, not a shorthand
      {{"describe", "pd", "-4294967295"}, 3, "Specified PD ID incorrect format: "},  // not PD1
      {{"describe", "pd", "--", "-4294967295"}, 3, "Specified PD ID incorrect format: "},
      {{"describe", "pd", "-2147483649"}, 3, "Specified PD ID incorrect format: "},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args[1] + " " + r.args[2]);
    run = Dravo(r.args);
    EXPECT_EQ(run.code, r.code);
    EXPECT_TRUE(Has(run.err, r.err)) << run.err;
    if (r.code == 2) {
      EXPECT_EQ(run.out, "");
    }
  }
  // The rows after the two for group -1 were refused before anything was sent, so that request is
  // still the last one.
  EXPECT_EQ(rec_.Calls().back(), "DriveGroupDescribe dg_id: -1");
  run = Dravo({"describe", "vd", "4", "0", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(run.out)["ErrorCode"], 5);

  run = Dravo({"describe", "dg", "0"});
  EXPECT_TRUE(Has(run.out, "Capacity:           1.6 TB (1600321314816 B)\n")) << run.out;
}

// Every run here concerns group 4 or its drives, and the check at the end covers them all: not one
// recorded request may have gone to the server.
TEST_F(Commands, DescribeTheMdGroup) {
  BootGroup();
  Outcome run = Dravo({"describe", "vd", "4", "0"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Has(run.out, "Model:              DRAVO MD\n")) << run.out;
  EXPECT_TRUE(Has(run.out, std::string("NQN:                ") + DRAVO_NQN_PREFIX + "a1\n"));
  EXPECT_TRUE(Has(run.out, "State:              REBUILD (25.00%)\n"));
  EXPECT_TRUE(Has(run.out, "Exported:           []\n"));
  run = Dravo({"describe", "vd", "4", "3"});
  EXPECT_EQ(run.code, 5);
  EXPECT_TRUE(Has(run.err, "VD3 does not exist"));
  run = Dravo({"describe", "dg", "4"});
  EXPECT_TRUE(Has(run.out, "State:              REBUILD\n")) << run.out;
  run = Dravo({"describe", "pd", "33", "--format", "json"});
  const nlohmann::json pd = nlohmann::json::parse(run.out)["Result"];
  EXPECT_EQ(pd["SlotId"], -1);
  EXPECT_EQ(pd["GUID"], "nqn.boot:1");
  EXPECT_EQ(pd["State"], "REBUILD");
  EXPECT_EQ(pd["DevicePath"], "/dev/nvme1n1");
  EXPECT_TRUE(rec_.Calls().empty());
}

TEST_F(Commands, DescribeSettingsAndChecks) {
  Outcome run = Dravo({"describe", "config", "led"});
  // The LED settings are printed on standard error, and standard output stays empty.
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  const size_t bdf = run.err.find("led_bdf:\n  - 0x01000000\n  - 0x00010100\n");
  EXPECT_NE(bdf, std::string::npos) << run.err;
  // The reply holds no entry for "off", so the page has to fill in 0x0 where the value is absent.
  EXPECT_TRUE(Has(run.err, "pwr:\n    off: 0x0\n    on: 0x5\n")) << run.err;
  // Protobuf maps have no fixed order of iteration, so the client has to bring the patterns into
  // order itself.
  EXPECT_TRUE(run.err.find("hotspare:") < run.err.find("missing:")) << run.err;
  EXPECT_TRUE(run.err.find("vendor:") < bdf && bdf < run.err.find("led_reg:"));

  const fs::path keys = root_ / "keys.txt";
  // Covers CRLF line ends, an empty line and spaces around the comma. The space inside "k 1" goes
  // as well: the key is sent as "k1".
  MdFixture::Write(keys, "nqn.a , k 1\r\n\r\nt10.b,k2\r\n");
  run = Dravo({"edit", "config", "sed", "file", keys.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Has(rec_.Calls().back(), "key: \"nqn.a\" value { range_key { key: 0 value: \"k1\" }"))
      << rec_.Calls().back();
  run = Dravo({"describe", "config", "sed"});
  EXPECT_TRUE(Has(run.out, "Totally 2 SED keys.\nDevice GUIDs:\n    ")) << run.out;

  MdFixture::Write(keys, "nqn.a,secret,x\n");
  run = Dravo({"edit", "config", "sed", "file", keys.string()});
  EXPECT_EQ(run.code, 3);
  // The message gives the file and the line number but not the line's text, because the line holds
  // a key.
  EXPECT_TRUE(Has(run.err, "Invalid format in file " + keys.string() + ", line 1: ")) << run.err;
  EXPECT_FALSE(Has(run.err, "secret"));
  MdFixture::Write(keys, "\nsecret,nqn.a\n");
  run = Dravo({"edit", "config", "sed", "file", keys.string()});
  EXPECT_TRUE(Has(run.err, "Invalid GUID in file " + keys.string() + ", line 2")) << run.err;
  EXPECT_FALSE(Has(run.err, "secret"));
  // The first line is good and the second has an empty key. Nothing at all is sent: the file is
  // taken whole or not at all.
  MdFixture::Write(keys, "nqn.a,k1\nnqn.b , \n");
  rec_.Clear();
  run = Dravo({"edit", "config", "sed", "file", keys.string()});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Empty key in file " + keys.string() + ", line 2")) << run.err;
  EXPECT_TRUE(rec_.Calls().empty());

  // Keys typed on the command line by mistake are refused and logged as "***".
  EXPECT_EQ(Dravo({"edit", "config", "sed", "nqn.x", "typed-key-1"}).code, 3);
  EXPECT_EQ(Dravo({"edit", "config", "sed", "file", keys.string(), "typed-key-2"}).code, 3);
  // The GUID, the word "file" and the path stay readable in the log; what follows them is masked,
  // even though both commands were refused.
  const std::string logged = ReadText(ProgramFile("logs/dravoctl.log"));
  EXPECT_TRUE(Has(logged, "config sed nqn.x ***")) << logged;
  EXPECT_TRUE(Has(logged, "config sed file " + keys.string() + " ***")) << logged;
  EXPECT_FALSE(Has(logged, "typed-key"));

  EXPECT_EQ(Dravo({"set", "cc", "policy", "auto_fix"}).code, 0);
  EXPECT_EQ(rec_.Calls().back(), "CCSetPolicy policy: CCP_AUTO_FIX");
  run = Dravo({"start", "cc", "manual_task"});
  EXPECT_EQ(run.err, "Start consistency check successfully.\n");
  EXPECT_EQ(rec_.Calls().back(), "CCStartManualTask ");
  run = Dravo({"describe", "cc"});
  EXPECT_TRUE(Has(run.out, "Policy:             auto_fix\n")) << run.out;
  EXPECT_TRUE(Has(run.out, "Excluded DGs:       [1]\n"));
  EXPECT_TRUE(Has(run.out, "Current Task:       3 DG(s)\n"));
  EXPECT_TRUE(Has(run.out, "-DG0: Checking (progress: 25.00%)\n"));
  EXPECT_TRUE(Has(run.out, "-DG2: Pending\n"));
  EXPECT_TRUE(Has(run.out, "-DG3: Checking (progress: 0.00%)\n")) << run.out;
}

// A line end in an argument cannot forge a line of the log: the command stays one line.
TEST_F(Commands, TheLogShowsEachCommandOnOneLine) {
  // The argument continues after its line end with text shaped like a log entry. In the log the
  // line end has to appear as the two characters \n, which the expected text below writes with a
  // doubled backslash.
  const Outcome run = Dravo({"describe", "dg", "1\n[2030-01-01 00:00:00.000] [FATAL] forged"});
  EXPECT_EQ(run.code, 3);
  const std::string logged = ReadText(ProgramFile("logs/dravoctl.log"));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_TRUE(Has(logged, " describe --daemon-port " + std::to_string(port_) +
                              " dg 1\\n[2030-01-01 00:00:00.000] [FATAL] forged\n"))
      << logged;
}

TEST_F(Commands, DeleteCommands) {
  // Group 0 goes to the server and succeeds. Group 4 is looked up in md and is missing, since
  // BootGroup runs further down.
  Outcome run = Dravo({"delete", "dg", "0", "4", "--format", "json"});
  // An exit status keeps the low 8 bits: 1001 is 3 * 256 + 233, so the shell sees 233. The JSON
  // record carries the full number.
  EXPECT_EQ(run.code, 1001 & 0xff);
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"DriveGroupDelete dg_ids: 0"});
  const nlohmann::json dg = nlohmann::json::parse(run.out);
  EXPECT_EQ(dg["ErrorCode"], 1001);
  EXPECT_EQ(dg["Result"]["SuccessfulDgIds"], nlohmann::json::array({0}));
  EXPECT_EQ(dg["Result"]["FailedDgIds"][0]["ErrorCode"], 5);
  EXPECT_EQ(dg["Result"]["FailedDgIds"][0]["ErrorMessage"], "DG4 not found");

  BootGroup();
  // The md group's lock held elsewhere: DG4 fails with that plain error (2), the command
  // with 1001 as for any failed id.
  const fs::path lock = root_ / "linux/etc/dravo/dravo_md.lock";
  fs::create_directories(lock.parent_path());
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // This lock belongs to the descriptor opened here, so the client, which opens the file for
  // itself, cannot get it until the descriptor is closed after the run.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  run = Dravo({"delete", "dg", "4", "--format", "json"});
  ::close(held);
  EXPECT_EQ(run.code, 1001 & 0xff);
  const nlohmann::json busy = nlohmann::json::parse(run.out)["Result"]["FailedDgIds"][0];
  EXPECT_EQ(busy["ErrorCode"], 2);
  EXPECT_EQ(busy["ErrorMessage"], "lock " + lock.string() + ": held by another process for 5 s");

  rec_.Clear();
  run = Dravo({"delete", "dg", "4"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(Has(run.err, "Delete drive group DG4 successfully.\n"));
  EXPECT_TRUE(rec_.Calls().empty());
  // Reads the config back from disk. Both maps have to be empty: deleting the group takes its
  // drives out as well.
  dvapi::MDConfig left;
  std::ifstream in(md_->ConfigFile(), std::ios::binary);
  ASSERT_TRUE(left.ParseFromIstream(&in));
  EXPECT_EQ(left.dg_map_size() + left.pd_map_size(), 0);

  // The range includes 32 and 33, and the whole command is refused, although the md config was
  // emptied just above. The message lists the offending ids.
  run = Dravo({"delete", "pd", "0-33"});
  EXPECT_EQ(run.code, 9);
  EXPECT_TRUE(Has(run.err, "Cannot delete imported bootable PD: 32,33, please delete the DG directly."));

  run = Dravo({"delete", "vd", "0", "1", "3", "2"});
  EXPECT_EQ(run.code, 1001 & 0xff);
  // The first number is the group, the others are its drives. Typed as 1, 3, 2, they are sent
  // highest first, because a drive can be deleted only while it is the last one. Group 0 is the
  // default and does not show in the text.
  EXPECT_EQ(rec_.Calls().back(), "VirtualDriveDelete vd_ids: 3 vd_ids: 2 vd_ids: 1");
  EXPECT_TRUE(Has(run.err, "Delete virtual drive DG0/VD3 successfully.\n"
                           "Delete virtual drive DG0/VD2 successfully.\n"
                           "Delete virtual drive DG0/VD1 failed: VD1 is not the last VD\n"))
      << run.err;
  EXPECT_EQ(Dravo({"delete", "vd", "5", "0"}).code, 9);
  EXPECT_EQ(Dravo({"delete", "vd", "8", "0"}).code, 3);

  rec_.Clear();
  // The confirmation is compared with letter case, so the same word in small letters is refused.
  // The next run ends its line with CRLF, which does not count as part of the answer.
  run = Dravo({"delete", "config", "sed", "all"}, "gfrfwpelrfsvyhzr\n");
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Input text does not match GFRFWPELRFSVYHZR"));
  // The question goes to standard error: with --format json the record is all of standard output.
  run = Dravo({"delete", "config", "sed", "all", "--format", "json"}, "GFRFWPELRFSVYHZR\r\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("Do you really want to delete all SED key?\nRepeat GFRFWPELRFSVYHZR"));
  EXPECT_EQ(run.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": null\n}\n");
  EXPECT_EQ(rec_.Calls(), std::vector<std::string>{"ConfigDelete type: CT_SED sed_req { flags: 1 }"});

  EXPECT_EQ(Dravo({"delete", "event", "-e", "0"}).code, 0);
  EXPECT_EQ(rec_.Calls().back(), "EventDelete ");  // epoch 0 and entries 0 are the defaults
  EXPECT_EQ(Dravo({"delete", "event"}).code, 3);
  EXPECT_EQ(Dravo({"delete", "event", "-e", "-2"}).code, 3);
  // Dates the calendar would move are refused, not carried into the next month or year, and
  // so is a date after today (every event is older).
  const std::time_t tomorrow_seconds = std::time(nullptr) + 86400;
  std::tm tomorrow{};
  ::gmtime_r(&tomorrow_seconds, &tomorrow);
  const std::string tomorrow_text = fmt::format("{}/{:02}/{:02}", tomorrow.tm_year + 1900,
                                                tomorrow.tm_mon + 1, tomorrow.tm_mday);
  // "2023/02/29" is refused and "2024/02/29" accepted below, as only the second year is a leap
  // year. "20222/05/20" has a valid month and day and fails by its year.
  const std::vector<std::string> refused = {"2022/13/01", "2022/05/00",  "2022/02/30",
                                            "2023/02/29", "20222/05/20", tomorrow_text};
  for (const std::string& date : refused) {
    SCOPED_TRACE(date);
    rec_.Clear();
    run = Dravo({"delete", "event", "-d", date});
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(Has(run.err, "Failed to parse date: " + date)) << run.err;
    EXPECT_TRUE(rec_.Calls().empty());
  }
  EXPECT_EQ(Dravo({"delete", "event", "-d", "2024/02/29"}).code, 0);
  // Today is the latest date accepted. It is taken in UTC, the zone SetUp gave the client, so both
  // agree on when the day changes. It is also written without leading zeros, which tomorrow's text
  // above has.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::gmtime_r(&now, &today);
  EXPECT_EQ(Dravo({"delete", "event", "-d",
                   fmt::format("{}/{}/{}", today.tm_year + 1900, today.tm_mon + 1, today.tm_mday)})
                .code,
            0);
  EXPECT_TRUE(rec_.Calls().back().starts_with("EventDelete epoch: ")) << rec_.Calls().back();
}

// Arguments far longer than any id end in their format error, never in a crash.
TEST_F(Commands, LongArgumentsAreFormatErrors) {
  const std::string digits(30000, '7');
  // Valid syntax, unlike the long digits: after the loop the list names 15001 ids, and it is
  // refused as a range error.
  std::string ones = "/dev/nvme1";
  for (int i = 0; i < 15000; ++i) ones += ",1";
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"delete", "dg", digits}, "Specified DG ID incorrect: ParseInt: parsing \"777"},
      {{"delete", "vd", "0", digits}, "Specified VD ID in incorrect format: 777"},
      {{"edit", "pd", digits, "marker", "bad"}, "Specified PD ID incorrect format: ParseInt"},
      {{"create", "pd", ones}, "Invalid ID range: Min=0, Max=127, Input=1,1,1"},
      {{"list", "dg", "-d", digits}, "Specified DG ID in incorrect format: 777"},
      {{"list", "vd", "-v", "1-" + digits},
       "Specified VD ID in incorrect format: Invalid ID range: Min=0, Max=2147483647, Input=1-777"},
  };
  for (const Case& c : cases) {
    // The message serves as the label because the arguments run to tens of thousands of
    // characters.
    SCOPED_TRACE(c.err);
    rec_.Clear();
    const Outcome run = Dravo(c.args);
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(Has(run.err, c.err)) << run.err.substr(0, 200);
    EXPECT_TRUE(rec_.Calls().empty());
  }
}

TEST_F(Commands, EditPhysicalDrivesOneRequestEach) {
  // Each drive gets a request of its own, and the failure of drive 1 does not keep drive 2 from
  // being tried. In the output the successes come before the failure, not in the order of the ids.
  Outcome run = Dravo({"edit", "pd", "0-2", "marker", "offline"});
  EXPECT_EQ(run.code, 1001 & 0xff);
  const std::vector<std::string> calls = rec_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "PhysicalDriveEdit pd_id: 1 attr: \"marker\" val: \"offline\"");
  EXPECT_TRUE(Has(run.err, "Edit physical drive failed: Failed to edit some PDs.\n"
                           "Edit physical drive PD0 successfully.\n"
                           "Edit physical drive PD2 successfully.\n"
                           "Edit physical drive PD1 failed: PD1 is a hot spare\n"))
      << run.err;

  struct Case {
    std::vector<std::string> values;
    std::vector<std::uint32_t> groups;
    int code;
    const char* sent;  // or the refusal
  };
  // Ranges are expanded and joined into one value: "0-1" and "2" are sent as "0,1,2". The allowed
  // values are built from the groups that exist now, so the same words pass with groups 0 to 2 and
  // fail with 0 and 1.
  const Case cases[] = {
      {{"0-1", "2"}, {0, 1, 2}, 0, "val: \"0,1,2\""},
      {{"global"}, {0}, 0, "val: \"global\""},
      {{"0-1", "2"}, {0, 1}, 3, "Invalid hotspare value: 2 (Expects: [none global 0 1])"},
      {{"5"}, {0, 1}, 3, "Invalid hotspare value: 5 (Expects: [none global 0 1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    public_.existing_dgs = c.groups;
    rec_.Clear();
    std::vector<std::string> args = {"edit", "pd", "0", "hotspare"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    run = Dravo(args);
    EXPECT_EQ(run.code, c.code);
    if (c.code == 0) {
      ASSERT_EQ(rec_.Calls().size(), 1u);
      EXPECT_TRUE(Has(rec_.Calls()[0], c.sent)) << rec_.Calls()[0];
    } else {
      // Asking for the group ids is not recorded, so an empty list means that no edit was sent.
      EXPECT_TRUE(rec_.Calls().empty());
      EXPECT_TRUE(Has(run.err, c.sent)) << run.err;
    }
  }
  run = Dravo({"edit", "pd", "0", "hotspare", "global", "--format", "json"});
  // With no failure the field is null, not an empty array, which matters to anyone who reads the
  // record.
  EXPECT_TRUE(nlohmann::json::parse(run.out)["Result"]["FailedPdIds"].is_null());
  EXPECT_EQ(Dravo({"edit", "config", "led", "x"}).code, 5);
  EXPECT_EQ(Dravo({"edit", "config", "sed", "bad.guid"}).code, 9);
}

// `edit config sed nqn.x` with `typed` answering its prompt at a pseudo-terminal: the exit
// code and everything the terminal showed.
std::pair<int, std::string> TypeSedKey(int port, const std::string& typed) {
  int master = -1;
  const std::string port_text = std::to_string(port);
  // The child gets the pseudo-terminal as its standard input, output and error, so the client
  // behaves as it does for a person typing.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    ::execl(DRAVOCTL, DRAVOCTL, "edit", "config", "sed", "nqn.x", "--daemon-port",
            port_text.c_str(), nullptr);
    ::_exit(127);
  }
  // The prompt may arrive in pieces, so the output is collected and the search runs over all of
  // it.
  std::string seen;
  char buf[512];
  bool answered = false;
  pollfd ready{master, POLLIN, 0};
  // Ends after 20 s without output, at end of file, or at the read error Linux reports once the
  // other side of the terminal is closed.
  for (ssize_t n; ::poll(&ready, 1, 20000) > 0 && (n = ::read(master, buf, sizeof buf)) > 0;) {
    seen.append(buf, size_t(n));
    if (!answered && Has(seen, "Enter Key: ")) {
      // Written once, and not before the prompt is seen: a key typed earlier could be echoed
      // before the client turns the echo off.
      answered = ::write(master, typed.data(), typed.size()) == ssize_t(typed.size());
    }
  }
  ::kill(pid, SIGKILL);  // a program still waiting for its key fails the test, not CI
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return {WEXITSTATUS(status), seen};
}

// The key is typed at a pseudo-terminal: not echoed, sent, and in no output or log; an
// empty key or one that is not UTF-8 is refused before anything is sent.
TEST_F(Commands, EditConfigSedReadsTheKeyWithoutEcho) {
  auto [code, seen] = TypeSedKey(port_, "hidden-key-1\n");
  EXPECT_EQ(code, 0) << seen;
  EXPECT_TRUE(Has(seen, "Edit config successfully.")) << seen;
  EXPECT_FALSE(Has(seen, "hidden-key-1")) << seen;
  ASSERT_FALSE(rec_.Calls().empty());
  EXPECT_TRUE(Has(rec_.Calls().back(), "value: \"hidden-key-1\"")) << rec_.Calls().back();
  // The GUID belongs in the log with the rest of the command line; the key never was part of that
  // line and must not appear.
  const std::string logged = ReadText(ProgramFile("logs/dravoctl.log"));
  EXPECT_TRUE(Has(logged, "edit config sed nqn.x"));
  EXPECT_FALSE(Has(logged, "hidden-key-1"));

  struct Refused {
    std::string typed, message;
  };
  // A bare line end is an empty key. In the second row \xe9 is a Latin-1 letter, which is no
  // complete UTF-8 sequence.
  const Refused cases[] = {
      {"\n", "Edit config failed: Empty key for nqn.x"},
      {"cl\xe9\n", "Edit config failed: Key is not UTF-8 text"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.message);
    rec_.Clear();
    std::tie(code, seen) = TypeSedKey(port_, c.typed);
    EXPECT_EQ(code, 3) << seen;
    EXPECT_TRUE(Has(seen, c.message)) << seen;
    EXPECT_TRUE(rec_.Calls().empty());
  }
  // The question is on standard error: with --format json the record is all of standard output.
  const Outcome run = Dravo({"edit", "config", "sed", "nqn.x", "--format", "json"}, "k\n");
  EXPECT_TRUE(run.out.starts_with("{\n    \"ErrorCode\": ")) << run.out;
  EXPECT_TRUE(run.err.starts_with("Enter Key: ")) << run.err;
}

TEST_F(Commands, ConsistencyCheckArguments) {
  // Date and hour are read in the zone of TZ. 2022/05/01 13:00 is 1651410000 in UTC; Tokyo is 9
  // hours ahead, so the same wall time is 32400 s earlier, 1651377600.
  for (const auto& [tz, epoch] : {std::pair{"UTC", "1651410000"}, std::pair{"Asia/Tokyo", "1651377600"}}) {
    ::setenv("TZ", tz, 1);
    EXPECT_EQ(Dravo({"set", "cc", "schedule_mode", "daily", "2022/05/01", "13"}).code, 0);
    EXPECT_EQ(rec_.Calls().back(), std::string("CCSetScheduleMode mode: CCS_DAILY base_epoch: ") + epoch);
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  // Year 9999 is accepted and 20266 is not. 1969 is refused as a year, while 1970/01/01 passes the
  // year check and fails as a date, its epoch being -32400 in Tokyo. The argument counts in the
  // messages include "schedule_mode" itself: daily needs a date and an hour after the mode, off
  // needs nothing.
  const Case cases[] = {
      {{"set", "cc", "schedule_mode", "daily", "2022/02/30", "10"}, 3, "Invalid date: 2022/02/30"},
      {{"set", "cc", "schedule_mode", "daily", "2024/02/29", "10"}, 0, "successfully"},
      {{"set", "cc", "schedule_mode", "daily", "9999/12/31", "23"}, 0, "successfully"},
      {{"set", "cc", "schedule_mode", "daily", "20266/01/01", "3"}, 3, "Invalid year: 20266"},
      {{"set", "cc", "schedule_mode", "daily", "--", "-2147483000/01/01", "3"},
       3,
       "Invalid year: -2147483000"},
      {{"set", "cc", "schedule_mode", "daily", "1969/12/31", "23"}, 3, "Invalid year: 1969"},
      // Midnight in Tokyo, the zone the loop above left set, is 9 hours before the epoch.
      {{"set", "cc", "schedule_mode", "daily", "1970/01/01", "0"}, 3, "Invalid date: 1970/01/01"},
      {{"set", "cc", "schedule_mode", "hourly"}, 3, "Need exactly 4 arguments"},
      {{"set", "cc", "schedule_mode", "off", "2022/01/01", "1"}, 3, "Need exactly 2 arguments"},
      {{"set", "cc", "schedule_mode", "daily", "2022-05-01", "13"}, 3, "Failed to parse date: 2022-05-01"},
      {{"set", "cc", "excluded_dgs", "none", "1"}, 2, "ParseInt"},
      {{"set", "cc", "excluded_dgs", "4"}, 2, "Out of range: Min=0, Max=3, Input=4"},
      {{"set", "cc", "bogus", "x"}, 3, "Unknown consistency check config: bogus"},
      {{"start", "cc", "manual_task", "-p", "x"}, 3, "Unknown consistency check policy: x"},
      {{"start", "cc", "other"}, 3, "only manual_task supported"},
      {{"stop", "cc", "other"}, 3, "only current_task supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome run = Dravo(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
  }
  EXPECT_EQ(Dravo({"set", "cc", "excluded_dgs", "none"}).code, 0);
  // "none" is sent as an empty list, so the recorded text is the method name and its space.
  EXPECT_EQ(rec_.Calls().back(), "CCSetExcludedDGs ");
}

// Completion asks the server the line names, not the one on the default port.
TEST_F(Commands, CompletionAsksTheServerOfTheLine) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::vector<std::string> words;
    const char* out;
  };
  // The last line of each output is a colon and the directive, after the candidates. An id already
  // on the line is not offered again: with "1" typed, 0 and 2 remain. The port is accepted as a
  // separate word or joined with "=", before or after "dg".
  const Case cases[] = {
      {{"__complete", "delete", "dg", "--daemon-port", port, ""}, "0\n1\n2\n:4\n"},
      {{"__completeNoDesc", "delete", "--daemon-port=" + port, "dg", "1", ""}, "0\n2\n:4\n"},
      {{"__complete", "delete", "dg", "--daemon-port", "0", ""}, ":1\n"},  // no such port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // Called directly because Dravo would put its own port option right after "__complete" and not
    // where the row has it.
    const Outcome run = RunDravoctl(c.words);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(Commands, ReplaceVersionAndTest) {
  EXPECT_EQ(Dravo({"replace", "pd", "0", "/dev/nvme1"}).code, 0);
  // Drive 0 is the default of its field, so the recorded text holds the new device alone.
  EXPECT_EQ(rec_.Calls().back(), "PhysicalDriveReplace new_dev: \"/dev/nvme1\"");
  Outcome run = Dravo({"replace", "pd", "0", "nvme1"});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, "Invalid prefix: nvme1 (Expects: ")) << run.err;

  // An unknown format is no error here: the command prints the plain page and succeeds.
  run = Dravo({"version", "--format", "xml"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("dravoctl version:             Ostrevo ")) << run.out;
  EXPECT_TRUE(Has(run.out, "dravo_server version:         Ostrevo 1.2.3-4\n"));
  EXPECT_TRUE(Has(run.out, "dravo kernel driver version:  kmod 9.8\n"));

  run = Dravo({"test"});
  EXPECT_EQ(run.out,
            "total gpu request:            7\ntotal cpu request:            0\n"
            "inflight gpu request:         0\ninflight cpu request:         3\n");
  // The bare program's page leaves out the test command, although it runs when typed.
  EXPECT_FALSE(Has(Dravo({}).out, "Print the test information"));
}

// A page whose reader has gone is a failed write, reported in the result line (the page goes
// first), never a death by SIGPIPE.
TEST_F(Commands, APipeWithoutAReaderIsAFailedWrite) {
  // Events longer than stdio's buffer: the write fails inside the page, whose cause stdio forgets.
  MdFixture::Write(ProgramFile("l10n/en-us.json"), R"({"e": {"code": 20009, "severity": "INFO",
                   "messages": {"1": ")" + std::string(5000, 'x') + "\"}}}");
  const std::vector<std::vector<std::string>> commands = {{"list", "event", "--format", "json"},
                                                          {"list", "pd"},
                                                          {"describe", "pd", "0"},
                                                          {"version"},
                                                          {"completion", "bash"}};
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    // Completion runs without the port option, which Dravo would insert between "completion" and
    // "bash".
    const Outcome run = args[0] == "completion" ? RunDravoctl(args, "", kNoReader)
                                                : Dravo(args, "", kNoReader);
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.ends_with(" failed: write standard output: Broken pipe\n")) << run.err;
    EXPECT_FALSE(Has(run.err, "successfully")) << run.err;
  }
}

// A standard stream the program starts without takes none of its files' output: the page
// meant for a closed standard output is a failed write, a result line for a closed standard
// error goes nowhere, and neither lands in the log the program opened.
TEST_F(Commands, ClosedStandardStreams) {
  const fs::path log = ProgramFile("logs/dravoctl.log");
  struct Case {
    std::vector<std::string> args;
    int closed_fd;
    int code;
    const char* err;  // the whole of standard error
  };
  const Case cases[] = {
      {{"list", "pd"}, 1, 2, "List physical drive failed: write standard output: Bad file descriptor\n"},
      {{"version", "--format", "json"}, 1, 2, "Dravoctl version failed: write standard output: Bad file descriptor\n"},
      {{"list", "pd"}, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " without descriptor " + std::to_string(c.closed_fd));
    // Removed before every row, so the line count at the end belongs to this run alone.
    fs::remove(log);
    RunSetup setup;
    // Dravo has no way to pass a RunSetup, so the port is inserted by hand below, in the same
    // place.
    setup.closed_fd = c.closed_fd;
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--daemon-port", std::to_string(port_)});
    const Outcome run = RunDravoctl(args, setup);
    EXPECT_EQ(run.code, c.code);
    if (c.closed_fd == 2) EXPECT_TRUE(Has(run.out, "nqn.sim:0")) << run.out;
    else EXPECT_EQ(run.err, c.err);
    // A newly opened file gets the lowest free descriptor. With 1 or 2 closed at the start, the
    // log could take that number and collect the page or the result line, which would show here as
    // extra lines.
    const std::string logged = ReadText(log);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;  // the command line alone
  }
}

TEST_F(Commands, VersionWithTheServerStopped) {
  // With no server to ask, the version command falls back to running the server program with -v.
  // That program is not there yet, so the first run fails at starting it.
  server_->Shutdown(std::chrono::system_clock::now());
  Outcome run = Dravo({"version"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Has(run.err, "Dravoctl version failed: start ")) << run.err;

  const fs::path program = ProgramFile("bin/dravo_server.exe");
  // The script exits with 3 unless its first argument is -v, so a success also proves how it was
  // called. It writes one line to each stream, and the reported version holds both.
  MdFixture::Write(program, "#!/bin/sh\n[ \"$1\" = -v ] || exit 3\necho 'dravo_server 1.2.3'\necho 'built today' >&2\n");
  fs::permissions(program, fs::perms(0755));
  run = Dravo({"version", "--format", "json"});
  EXPECT_EQ(run.code, 0) << run.err;
  const nlohmann::json v = nlohmann::json::parse(run.out)["Result"];
  EXPECT_EQ(v["DravoServerVersion"], "dravo_server 1.2.3\nbuilt today\n");
  // The kernel driver's version comes from the server's own reply, which the program's output
  // cannot replace, so it stays empty without being an error.
  EXPECT_EQ(v["DravoKernelDriverVersion"], "");
  EXPECT_TRUE(v["DravoCtlVersion"].get<std::string>().starts_with("Ostrevo "));
  run = Dravo({"version"});  // the page adds no empty line after the program's output
  EXPECT_TRUE(Has(run.out, "dravo_server version:         dravo_server 1.2.3\nbuilt today\n"
                           "dravo kernel driver version:  \n"))
      << run.out;

  // The program starts but fails. Its status of 4 goes into the message, and the client itself
  // ends with 2.
  MdFixture::Write(program, "#!/bin/sh\nexit 4\n");
  run = Dravo({"version"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Has(run.err, "Dravoctl version failed: exit status 4")) << run.err;

  // The installed product's own server answers where the client looks for it. (Last: the
  // installed program is the build's file, which a stand-in written there would overwrite.)
  fs::remove(program);
  ASSERT_EQ(std::system((std::string(DRAVO_SIM_TOOL) + " install >/dev/null").c_str()), 0);
  run = Dravo({"version", "--format", "json"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string server = nlohmann::json::parse(run.out)["Result"]["DravoServerVersion"];
  EXPECT_TRUE(server.starts_with(DRAVO_VERSION_TEXT)) << run.out;
}

}  // namespace
}  // namespace dravoctl::testing
