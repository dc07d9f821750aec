// Bad input changes nothing: unknown ids, sizes out of range, empty and
// over-long texts and drives already in use, typed at dravoctl or sent
// straight through the API, each get their documented status and message,
// and dravo.conf stays byte for byte what it was.
//
// Steps: start the server; with dravoctl create PD0-PD4 from nvme0-nvme4,
// DG0 RAID5 of PD0-PD2 with VD0 and VD1, and DG1 RAID0 of PD4 filled by one
// VD (PD3 stays free), and through the API PD5 from the SCSI disk; keep a
// copy of dravo.conf once it has settled; run every case of the client's
// table, then of the API's, comparing the file with the copy after each;
// stop the server with the service stop control.
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <limits>

#include "dravoapi_private.pb.h"
#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "platform/paths.h"
#include "server/host/tests/scenarios/scenario.h"
#include "server/hw/sys/install_paths.h"

namespace {

using namespace std::chrono_literals;
using scenario::Result;

// The drive's number completes the name: kNqn + "3" is the name behind PD3, as SetUp creates the
// drives in this order.
const std::string kNqn = "nqn.2024-01.com.dravo:sim-nvme-";
// Refusals that quote this text are expected to give back the 4096 characters in full, since the
// cases search for the whole of it.
const std::string kLongText(4096, 'x');
const std::string kScsiDisk = "naa.5000C500A0B1C201";  // as the server reads it

// What a refusal came back as: the call's status, or the entry of a reply
// that reports each item on its own.
struct Outcome {
  // No case expects -1, so an outcome that was never filled in cannot match one.
  int code = -1;
  std::string message;
};

// The helpers below each build one request, make one blocking call and reduce the answer to an
// Outcome, so the tables can compare a code and a message whatever the reply's type. Both stubs
// share the one channel that SetUp opens.
struct Api {
  std::unique_ptr<dvapi::DravoAPIPublic::Stub> pub;
  std::unique_ptr<dvapi::DravoAPIPrivate::Stub> priv;

  // A ClientContext serves a single call and cannot be copied or moved, hence a new one on the
  // heap each time. In Api::Context().get() the temporary owner lives to the end of the full
  // expression, which is after the blocking call has returned. Past 60 s the call comes back as
  // DEADLINE_EXCEEDED, so a stuck server shows up as a wrong code and not as a hang.
  static std::unique_ptr<grpc::ClientContext> Context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 60s);
    return context;
  }
};

// Turns gRPC's codes into the plain numbers of the tables: 0 OK, 3 INVALID_ARGUMENT, 5 NOT_FOUND,
// 6 ALREADY_EXISTS, 8 RESOURCE_EXHAUSTED, 9 FAILED_PRECONDITION.
Outcome of(const grpc::Status& status) { return {status.error_code(), status.error_message()}; }

// The status when the call failed, else the first failed item (or OK when none).
template <typename Entries>
Outcome first_failed(const grpc::Status& status, const Entries& entries) {
  // A failed call wins over its entries. An OK call that lists no failure gives code 0, which is
  // what the delete without ids expects.
  if (!status.ok() || entries.empty()) return of(status);
  return {static_cast<int>(entries[0].code()), entries[0].error_message()};
}

// The call can be OK while the drive was refused, so the code comes from the first entry of the
// reply, and the call's own status stands only when there is no entry to read. SetUp uses this too
// and takes code 0 as success.
Outcome create_pd(Api& api, const std::vector<std::string>& devices) {
  dvapi::PhysicalDriveCreateRequest request;
  for (const std::string& device : devices) request.add_nvme_devs(device);
  dvapi::PhysicalDriveCreateReply reply;
  const grpc::Status status = api.pub->PhysicalDriveCreate(Api::Context().get(), request, &reply);
  if (!status.ok() || reply.pds().empty()) return of(status);
  return {reply.pds(0).code(), reply.pds(0).error_message()};
}

// Ids go out as given, repeats and unknown numbers included, so that the server does the checking:
// {3, 3} arrives as two entries.
Outcome create_dg(Api& api, dvapi::DriveGroupMode mode, const std::vector<uint32_t>& pd_ids) {
  dvapi::DriveGroupCreateRequest request;
  request.set_mode(mode);
  for (uint32_t id : pd_ids) request.add_pd_ids(id);
  dvapi::DriveGroupCreateReply reply;
  return of(api.pub->DriveGroupCreate(Api::Context().get(), request, &reply));
}

// size and all_size travel separately, so a size of 0 without all_size is a request of its own and
// not a way to say the whole group.
Outcome create_vd(Api& api, int dg_id, uint64_t size, bool all_size) {
  dvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(dg_id);
  request.set_size(size);
  request.set_all_size(all_size);
  dvapi::VirtualDriveCreateReply reply;
  return of(api.pub->VirtualDriveCreate(Api::Context().get(), request, &reply));
}

// The id is signed, so -1 can be sent and is expected back as PD-1. The deletes take unsigned ids,
// whose largest comes back as PD4294967295.
Outcome edit_pd(Api& api, int pd_id, const std::string& attr, const std::string& val) {
  dvapi::PhysicalDriveEditRequest request;
  request.set_pd_id(pd_id);
  request.set_attr(attr);
  request.set_val(val);
  dvapi::PhysicalDriveEditReply reply;
  return of(api.pub->PhysicalDriveEdit(Api::Context().get(), request, &reply));
}

Outcome edit_dg(Api& api, int dg_id, const std::string& attr, const std::string& val) {
  dvapi::DriveGroupEditRequest request;
  request.set_dg_id(dg_id);
  request.set_attr(attr);
  request.set_val(val);
  dvapi::DriveGroupEditReply reply;
  return of(api.pub->DriveGroupEdit(Api::Context().get(), request, &reply));
}

Outcome edit_vd(Api& api, int dg_id, int vd_id, const std::string& attr, const std::string& value) {
  dvapi::VirtualDriveEditRequest request;
  request.set_dg_id(dg_id);
  request.set_vd_id(vd_id);
  request.set_attr(attr);
  request.set_value(value);
  dvapi::VirtualDriveEditReply reply;
  return of(api.pub->VirtualDriveEdit(Api::Context().get(), request, &reply));
}

// A refused drive need not fail the call: it can be listed in failed_pds with its own code, which
// first_failed picks out.
Outcome delete_pd(Api& api, const std::vector<uint32_t>& pd_ids) {
  dvapi::PhysicalDriveDeleteRequest request;
  for (uint32_t id : pd_ids) request.add_pd_ids(id);
  dvapi::PhysicalDriveDeleteReply reply;
  const grpc::Status status = api.pub->PhysicalDriveDelete(Api::Context().get(), request, &reply);
  return first_failed(status, reply.failed_pds());
}

Outcome delete_dg(Api& api, const std::vector<uint32_t>& dg_ids) {
  dvapi::DriveGroupDeleteRequest request;
  for (uint32_t id : dg_ids) request.add_dg_ids(id);
  dvapi::DriveGroupDeleteReply reply;
  const grpc::Status status = api.pub->DriveGroupDelete(Api::Context().get(), request, &reply);
  return first_failed(status, reply.failed_dgs());
}

Outcome delete_vd(Api& api, uint32_t dg_id, const std::vector<uint32_t>& vd_ids) {
  dvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(dg_id);
  for (uint32_t id : vd_ids) request.add_vd_ids(id);
  dvapi::VirtualDriveDeleteReply reply;
  const grpc::Status status = api.pub->VirtualDriveDelete(Api::Context().get(), request, &reply);
  return first_failed(status, reply.failed_vds());
}

Outcome replace_pd(Api& api, int old_pd_id, const std::string& new_dev) {
  dvapi::PhysicalDriveReplaceRequest request;
  request.set_old_pd_id(old_pd_id);
  request.set_new_dev(new_dev);
  dvapi::PhysicalDriveReplaceReply reply;
  return of(api.pub->PhysicalDriveReplace(Api::Context().get(), request, &reply));
}

// The cast lets a number without an enumerator, such as 99, reach the server. The SED part is
// filled in for CT_SED alone, so for another type the answer has to come from the type itself.
Outcome delete_config(Api& api, int type, const std::string& sed_guid) {
  dvapi::ConfigDeleteRequest request;
  request.set_type(static_cast<dvapi::ConfigType>(type));
  if (type == dvapi::CT_SED) request.mutable_sed_req()->set_guid(sed_guid);
  dvapi::ConfigDeleteReply reply;
  return of(api.pub->ConfigDelete(Api::Context().get(), request, &reply));
}

Outcome edit_config(Api& api, int type) {
  dvapi::ConfigEditRequest request;
  request.set_type(static_cast<dvapi::ConfigType>(type));
  dvapi::ConfigEditReply reply;
  return of(api.pub->ConfigEdit(Api::Context().get(), request, &reply));
}

// The subscripts create what they address: the entry for guid in key_map, then number 0 in its
// range_key. The GUID is thus a map key and goes out byte for byte, even with a NUL or CR in it.
Outcome edit_sed_key(Api& api, const std::string& guid, const std::string& key) {
  dvapi::ConfigEditRequest request;
  request.set_type(dvapi::CT_SED);
  (*(*request.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = key;
  dvapi::ConfigEditReply reply;
  return of(api.pub->ConfigEdit(Api::Context().get(), request, &reply));
}

Outcome start_cc(Api& api, const std::vector<uint32_t>& dg_ids) {
  dvapi::CCStartManualTaskRequest request;
  for (uint32_t id : dg_ids) request.add_dg_ids(id);
  dvapi::Void reply;
  return of(api.pub->CCStartManualTask(Api::Context().get(), request, &reply));
}

// One server and one set of drives serve both tables. That works because a refused request leaves
// the drives and groups as SetUp made them; a case that did change something could shift the ids
// and states that later rows count on.
class BadInput : public scenario::Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    // A fatal failure inside StartServer only returns from StartServer; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Creating the channel does not connect yet; the first call does.
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(Port()),
                                       grpc::InsecureChannelCredentials());
    api_.pub = dvapi::DravoAPIPublic::NewStub(channel);
    api_.priv = dvapi::DravoAPIPrivate::NewStub(channel);

    std::vector<std::string> create_pds{"create", "pd", "-q"};
    for (int i = 0; i < 5; ++i) create_pds.push_back(kNqn + std::to_string(i));
    // The order fixes the ids that both tables use: the RAID5 group becomes DG0, its two 64 MiB
    // drives VD0 and VD1, and the RAID0 group DG1. The last step gives no size and takes the whole
    // of DG1, which is why the tables expect free = 0 there. DG0 gets two VDs so that deleting VD0
    // before VD1 can be refused.
    for (const std::vector<std::string>& step :
         {create_pds,
          {"create", "dg", "-q", "RAID5", "0-2"},
          {"create", "vd", "0", "64MiB"},
          {"create", "vd", "0", "64MiB"},
          {"create", "dg", "-q", "RAID0", "4"},
          {"create", "vd", "1"}}) {
      const Result done = Dravoctl(step);
      ASSERT_EQ(done.code, 0) << done.output;
    }
    // Unlike an NVMe drive, a SCSI disk stays among the system's disks once it is a drive.
    const Outcome scsi = create_pd(api_, {kScsiDisk});
    ASSERT_EQ(scsi.code, 0) << scsi.message;
    ASSERT_TRUE(scenario::eventually([&] { return Settled(); }, 120s)) << "the groups never settle";
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, so there may be no server to stop.
    if (server_) StopServer();
    Scenario::TearDown();
  }

  // Raw bytes, not a parsed message: two files can hold the same settings and still differ, and
  // that counts as a change here.
  static std::string ConfigBytes() { return host_test::read_text(plat::host_path(get_config_path())); }

  // Settled once both groups are OPTIMAL and the file already holds them with
  // no synchronisation left: the save that ends one is the last.
  bool Settled() {
    for (int dg : {0, 1}) {
      const Result described = Dravoctl({"describe", "dg", std::to_string(dg)});
      // A failed dravoctl run means not yet, not a failed test; the caller asks again until its
      // time is up.
      if (described.code != 0 || scenario::field(described.output, "State:") != "OPTIMAL") return false;
    }
    // Taken before the checks and from a single read: the bytes that are parsed and found settled
    // below are the very ones kept for the comparisons. A round that returns false leaves a copy
    // that the next full round replaces.
    config_ = ConfigBytes();
    dvapi::DravoConfig saved;
    // Bytes that do not parse, or a file that does not hold exactly the two groups, count as not
    // settled.
    if (!saved.ParseFromString(config_) || saved.dg_map().size() != 2) return false;
    // A finished group has the largest 64-bit value in sync_pos; a smaller number in either group
    // means another save is still due.
    for (const auto& [dg_id, dg] : saved.dg_map())
      if (dg.sync_pos() != std::numeric_limits<std::uint64_t>::max()) return false;
    return true;
  }

  // A refusal leaves dravo.conf as it was. A change is reported once; later
  // cases are judged against the new file.
  void ExpectConfigUnchanged() {
    // Read once, so the bytes compared are also the ones kept.
    const std::string now = ConfigBytes();
    // Compared outside EXPECT_EQ, which would print both binary texts on a mismatch.
    EXPECT_TRUE(now == config_) << "dravo.conf changed";
    config_ = now;
  }

  void RunClientCases();
  void RunApiCases();

  Api api_;
  // The bytes the next case is compared with: set by Settled, then moved on by
  // ExpectConfigUnchanged.
  std::string config_;
};

// Through dravoctl: the exit code and the message in its output.
void BadInput::RunClientCases() {
  struct Case {
    std::vector<std::string> args;
    // The code before the system cuts it: 1001 is 0x3E9, so the run is seen to end with 0xE9, or
    // 233. Codes below 256 come through unchanged.
    int code;
    // Looked for anywhere in the output, so a row may give only the telling part, such as need =
    // 1000000000000000.
    std::string message;
  };
  const std::string nvme0 = kNqn + "0";
  const std::string folder = (root_ / "key-files").string();
  std::filesystem::create_directories(folder);
  // Written in binary so that CR, LF and bytes above 0x7F land unaltered. The stream is a
  // temporary, so it is flushed and closed at the end of its statement, before the path is handed
  // on.
  const auto key_file = [&folder](const std::string& name, const std::string& text) {
    const std::string file = folder + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  };
  // Past the bound in blank lines, which on their own would import nothing.
  const std::string big = key_file("big", std::string(65537, '\n'));
  const std::string empty = key_file("empty", "");
  // Line ends of both kinds and some spaces: the file has content, yet no line of it holds a key.
  const std::string blank = key_file("blank", "  \n\r\n \n");
  // The byte 0xE9 opens a three-byte UTF-8 sequence, and the line end after it cannot continue
  // one. The GUID before the comma is that of a real drive, so the key alone is at fault.
  const std::string latin1 = key_file("latin1", nvme0 + ",cl\xe9\n");
  // Here the key is plain text and the GUID holds an escape sequence, which would colour a
  // terminal if it were echoed.
  const std::string escape = key_file("escape", "nqn.\x1b[31mred,key\n");
  // The GUID has 5004 characters, while the file stays well under the 65536 bytes a key file may
  // have, so it is the GUID that gets refused and not the file.
  const std::string long_guid = key_file("long-guid", "nqn." + std::string(5000, 'x') + ",key\n");
  // Many rows sit just past a limit. 2147483648 is one above the largest signed 32-bit number,
  // 4294967296 one above the largest unsigned one. Group ids for delete dg end at 4, so 2 is
  // merely unknown (1001) while 9 is malformed (3). The range 0-33 takes in the imported drives 32
  // and 33 and is refused because of them. 1PB is decimal, 10 to the 15th bytes. A refusal may
  // have another number than in the API's table: deleting a member gives 1001 here and 9 there.
  const std::vector<Case> cases = {
      // physical drives
      // A drive the server owns has left the system's disks: its name no longer resolves.
      {{"create", "pd", "-q", nvme0}, 1001, "Invalid GUID " + nvme0},
      {{"create", "pd", "-q", kNqn + "99"}, 1001, "Invalid GUID " + kNqn + "99"},
      {{"create", "pd", "-q", "nqn." + kLongText}, 1001, "Invalid GUID nqn." + kLongText},
      {{"create", "pd", "-q", ""}, 3, "Invalid prefix: "},
      {{"create", "pd", "-q", "bogus"}, 3, "Invalid prefix: bogus"},
      {{"create", "pd", "-q", "/dev/nvme200"}, 3, "Out of range: Min=0, Max=127, Input=200"},
      {{"create", "pd", "-q", "/dev/nvme0-200"}, 3, "Invalid ID range: Min=0, Max=127, Input=0-200"},
      {{"create", "pd", "-q", "--size", "99MiB", kNqn + "5"}, 3, "Size is not valid"},
      {{"create", "pd", "-q", "--size", "", kNqn + "5"}, 3, "Size is not valid"},
      // a restriction above the drive's capacity (2 GiB) is stored nowhere
      {{"create", "pd", "-q", "--size", "3GB", kNqn + "5"}, 1001,
       "Restricted size 3000000000 is above the capacity of " + kNqn + "5"},
      {{"create", "pd", "-q", "-s", "1e", kNqn + "5"}, 1001, "is above the capacity of"},
      {{"create", "pd", "-q", "nqn.\xff"}, 3, "Device is not UTF-8 text: nqn.\\xff"},
      // Control characters in a caller's words are escaped in the result line and the log.
      {{"create", "pd", "-q", kNqn + "9\nCreate physical drive PD9 (nqn.evil) successfully."}, 1001,
       "Invalid GUID " + kNqn + "9\\nCreate physical drive PD9 (nqn.evil) successfully."},
      {{"create", "pd", "-q", kNqn + "8\r\x1b[2K"}, 1001, "Invalid GUID " + kNqn + "8\\r\\x1b[2K\n"},
      {{"delete", "pd", "0"}, 1001, "PD0 is still used by DG0"},
      {{"delete", "pd", "9"}, 1001, "PD9 not in dravo config"},
      {{"delete", "pd", "0-33"}, 9, "Cannot delete imported bootable PD: 32,33, please delete the DG directly."},
      {{"delete", "pd", "x"}, 3, "Specified PD ID in incorrect format: "},
      {{"edit", "pd", "9", "marker", "offline"}, 1001, "PD9 not found"},
      {{"edit", "pd", "40", "marker", "offline"}, 3, "Specified PD ID incorrect format: "},
      {{"edit", "pd", "3", "marker", "sideways"}, 3, "Invalid marker value: sideways"},
      {{"edit", "pd", "3", "colour", "red"}, 3, "Unknown attribute: colour"},
      {{"edit", "pd", "3", "hotspare", "5"}, 3, "Invalid hotspare value: 5"},
      {{"edit", "pd", "3", "hotspare", "0-9"}, 3, "Invalid hotspare value: 0-9"},
      {{"edit", "pd", "0", "hotspare", "global"}, 1001, "PD0 not in valid state: online"},
      {{"edit", "pd", "3", "marker", kLongText}, 3, "Invalid marker value: " + kLongText},
      {{"edit", "pd", "3", "locating", "stop", "now"}, 3, "Requires at most 3 argument(s)"},
      {{"edit", "pd", "3", "hotspare", "global", "now"}, 3, "Requires at most 3 argument(s)"},
      {{"replace", "pd", "9", kNqn + "5"}, 5, "PD9 not found"},
      {{"replace", "pd", "0", kNqn + "1"}, 5, "Not found device guid " + kNqn + "1"},
      {{"replace", "pd", "0", "nqn.\xe9"}, 3, "Device is not UTF-8 text: nqn.\\xe9"},
      {{"describe", "pd", "9"}, 5, "PD9 not found"},
      // drive groups
      {{"create", "dg", "-q", "RAID5", "0", "1", "3"}, 9,
       "PD0 guid " + nvme0 + " not in valid state: online"},
      {{"create", "dg", "-q", "RAID5", "3", "7", "8"}, 5, "Failed to get PD7 guid"},
      {{"create", "dg", "-q", "RAID6", "3"}, 9, "Invalid number of PDs for RAID6: 1"},
      {{"create", "dg", "-q", "Raid5", "3"}, 3, "Unsupported DG mode Raid5"},
      {{"create", "dg", "-q", "RAID0", "0-40"}, 3, "Specified PD ID incorrect: "},
      {{"create", "dg", "-q", "RAID0", ""}, 3, "Specified PD ID incorrect: "},
      {{"create", "dg", "-q", "-b", "-z", "RAID1", "3", "5"}, 3,
       "Invalid init flag: -b -z -f are mutually exclusive"},
      {{"delete", "dg", "0"}, 1001, "DG0 still has 2VD(s)"},
      {{"delete", "dg", "2"}, 1001, "DG2 not found"},
      {{"delete", "dg", "9"}, 3, "Specified DG ID incorrect: "},
      {{"delete", "dg", "3-1"}, 3, "Invalid ID range: Min=0, Max=4, Input=3-1"},
      {{"list", "dg", "-d", "3-1"}, 3, "Invalid ID range: Min=0, Max=2147483647, Input=3-1"},
      {{"edit", "dg", "2", "rebuild_speed", "high"}, 5, "DG2 not found"},
      {{"edit", "dg", "0", "rebuild_speed", "fast"}, 3, "Invalid rebuild_speed value: fast"},
      {{"edit", "dg", "0", "rebuild_speed", "high"}, 9, "DriveGroupEdit: rebuild_speed is already high"},
      {{"edit", "dg", "0", "rebuild_speed"}, 3, "Requires exactly 3 argument(s)"},
      {{"edit", "dg", "0", "rescue_mode", "on"}, 9, "DG0 is not in failed state"},
      {{"edit", "dg", "0", "marker", "forced_online"}, 9, "DG0 is not in failed state"},
      {{"edit", "dg", "x", "locating", "start"}, 3, "Specified DG ID incorrect format: "},
      {{"describe", "dg", "2"}, 5, "DG2 not found"},
      // virtual drives
      {{"create", "vd", "3"}, 5, "DG3 not found"},
      {{"create", "vd", "1"}, 8, "DG1: No enough size, free = 0"},
      {{"create", "vd", "0", "0"}, 14, "Can not create zero size VD"},
      {{"create", "vd", "0", "1PB"}, 8, "need = 1000000000000000"},
      {{"create", "vd", "0", "1", "PB"}, 8, "need = 1000000000000000"},  // the unit is read
      {{"create", "vd", "0", "64", "MiB", "x"}, 3, "Specified VD size in incorrect format: "},
      {{"create", "vd", "0", "12zz"}, 3, "Specified VD size in incorrect format: "},
      {{"create", "vd", "0", "1,,2"}, 3, "Specified VD size in incorrect format: "},
      {{"create", "vd", "0", "1,5GB"}, 3, "Specified VD size in incorrect format: "},
      {{"create", "vd", "0", ""}, 3, "Specified VD size in incorrect format: "},
      {{"create", "vd", "0", "99999999999999999999999"}, 3, "Specified VD size in incorrect format: "},
      {{"create", "vd", "2147483648"}, 3, "Specified DG ID incorrect format: "},
      {{"create", "vd", "x"}, 3, "Specified DG ID incorrect format: "},
      {{"create", "vd", ""}, 3, "Specified DG ID incorrect format: "},
      {{"delete", "vd", "0", "0"}, 1001, "Need to delete from last VD1"},
      {{"delete", "vd", "0", "5"}, 1001, "VD5 not found in DG0"},
      {{"delete", "vd", "0", "4294967296"}, 3, "Specified VD ID in incorrect format: 4294967296"},
      {{"delete", "vd", "0", "3-1"}, 3, "Invalid ID range: Min=0, Max=4294967295, Input=3-1"},
      {{"list", "vd", "-v", "3-1"}, 3, "Invalid ID range: Min=0, Max=2147483647, Input=3-1"},
      {{"list", "vd", "-d", "3-1"}, 3, "Invalid ID range: Min=0, Max=2147483647, Input=3-1"},
      {{"delete", "vd", "3", "0"}, 5, "DG3 not found"},
      {{"delete", "vd", "8", "0"}, 3, "Specified DG ID incorrect format: "},
      {{"delete", "vd", "5", "0"}, 9, "Cannot delete imported VD(s). Please delete the DG directly."},
      {{"describe", "vd", "0", "5"}, 5, "DG0/VD5 not found"},
      // global flags
      {{"list", "pd", "--daemon-port", "70000"}, 1, "Invalid DRAVO daemon port"},
      {{"list", "pd", "--format", "JSON"}, 9, "output format 'JSON' not supported"},
      // words no command takes
      {{"list", "event", "WARN"}, 3, "Requires no argument"},
      {{"describe", "cc", "x"}, 3, "Requires no argument"},
      {{"describe", "config", "sed", "x"}, 3, "Requires at most 1 argument(s)"},
      {{"version", "x"}, 3, "Requires no argument"},
      {{"icreate", "vd", "0"}, 3, "Requires no argument"},
      {{"delete", "event", "-e", "15", "2022/05/20"}, 3, "Requires no argument"},
      // configuration
      {{"edit", "config", "sed", "bogus"}, 9, "Invalid GUID: bogus"},
      {{"edit", "config", "sed", "nqn.\xff"}, 3, "GUID is not UTF-8 text: nqn.\\xff"},
      {{"edit", "config", "sed", "file", "/dev/zero"}, 3, "Not a regular file: /dev/zero"},
      {{"edit", "config", "sed", "file", folder}, 3, "Not a regular file: " + folder},
      {{"edit", "config", "sed", "file", big}, 3, "Key file " + big + " is larger than 65536 bytes"},
      {{"edit", "config", "sed", "file", empty}, 3, "No key in file " + empty},
      {{"edit", "config", "sed", "file", blank}, 3, "No key in file " + blank},
      {{"edit", "config", "sed", "file", latin1}, 3, "Key is not UTF-8 text in file " + latin1 + ", line 1"},
      {{"edit", "config", "sed", "file", escape}, 3, "Invalid GUID in file " + escape + ", line 1"},
      {{"edit", "config", "sed", "file", long_guid}, 3, "Invalid GUID in file " + long_guid + ", line 1"},
      {{"edit", "config", "sed", "nqn.x\r"}, 9, "Invalid GUID: nqn.x"},
      {{"edit", "config", "led", "led.yaml"}, 5, "Unknown config:  led"},
      {{"delete", "config", "sed", kNqn + "9"}, 5, kNqn + "9 not found in SED key map"},
      {{"delete", "config", "sed", "bogus"}, 3, "Invalid GUID: bogus"},
      {{"delete", "config", "sed", "nqn.\xff"}, 3, "GUID is not UTF-8 text: nqn.\\xff"},
  };
  for (const Case& c : cases) {
    std::string line = "dravoctl";
    // Cut to 40 characters, or the rows with kLongText would fill the trace.
    for (const std::string& arg : c.args) line += " " + arg.substr(0, 40);
    SCOPED_TRACE(line);
    const Result result = Dravoctl(c.args);
    EXPECT_EQ(result.code, c.code & 0xFF) << result.output;  // Linux keeps the low byte
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // One case passes a device name with a line end followed by a made-up success message. Had the
    // line end come out raw, the message would start a line of its own and look like a real
    // result; escaped, it stays inside the refusal.
    EXPECT_EQ(result.output.find("\nCreate physical drive PD9 (nqn.evil)"), std::string::npos) << result.output;
    ExpectConfigUnchanged();
  }
  const std::string log = host_test::server_log();
  EXPECT_EQ(log.find("\nCreate physical drive PD9 (nqn.evil)"), std::string::npos);
  // The search above would pass on a log without refusals as well; this one shows that a refusal
  // did reach the log, with the caller's CR and escape byte spelled out and only the log's own
  // line end raw.
  EXPECT_NE(log.find("Invalid GUID " + kNqn + "8\\r\\x1b[2K\r\n"), std::string::npos);  // CR LF ends a line
}

// Straight through the API, for what dravoctl cannot express or refuses itself.
void BadInput::RunApiCases() {
  // This is 18446744073709551615, which the expected message spells out: the size must come back
  // whole and not wrapped to a small number.
  constexpr uint64_t kHugeSize = std::numeric_limits<uint64_t>::max();
  // This is 4294967295, which would read -1 as a signed number; the messages that quote it show
  // that these ids stay unsigned on the way.
  constexpr uint32_t kHugeId = std::numeric_limits<uint32_t>::max();
  struct Case {
    std::string name;
    // A callable and not a request, since the rows use different request types; it runs in the
    // loop below, not while the table is built.
    std::function<Outcome(Api&)> call;
    int code;
    std::string message;
  };
  // The rows rely on what SetUp left: PD3 is free, PD4 belongs to DG1, and DG1 has no byte to
  // spare, so a size of 1 is already one too many. The GUID with a NUL is built with an explicit
  // length of 7, because a constructor given just the pointer would stop at the NUL and keep the
  // five characters nqn.a. Two rows expect 0: a request that names no item is accepted, and the
  // file must still be the same.
  const std::vector<Case> cases = {
      // physical drives
      {"no device at all", [](Api& api) { return create_pd(api, {}); }, 0, ""},
      {"an empty device text", [](Api& api) { return create_pd(api, {""}); }, 5, "Invalid GUID "},
      {"an over-long device text",
       [](Api& api) { return create_pd(api, {std::string(1 << 16, 'n')}); }, 5, "Invalid GUID nnnn"},
      {"the system's boot disk", [](Api& api) { return create_pd(api, {"naa.50014EE0D5A1B001"}); }, 9,
       "Device naa.50014EE0D5A1B001 is used by rootfs."},
      {"a SCSI drive already created", [](Api& api) { return create_pd(api, {kScsiDisk}); }, 6,
       "Device " + kScsiDisk + " has already been created"},
      {"a drive in use with trailing blanks",
       [](Api& api) { return create_pd(api, {kNqn + "3 \r\n"}); }, 5, "Invalid GUID " + kNqn + "3"},
      {"edit of a drive id out of range", [](Api& api) { return edit_pd(api, -1, "marker", "offline"); },
       5, "PD-1 not found"},
      {"an empty attribute", [](Api& api) { return edit_pd(api, 3, "", "x"); }, 3, "Unknown attribute: "},
      {"an empty marker", [](Api& api) { return edit_pd(api, 3, "marker", ""); }, 3, "Unknown marker"},
      {"a marker without effect", [](Api& api) { return edit_pd(api, 0, "marker", "online"); }, 9,
       "PD0 not in valid state: online"},
      {"an over-long locating value",
       [](Api& api) { return edit_pd(api, 3, "locating", kLongText); }, 3, "Unknown value: " + kLongText},
      {"delete of a member", [](Api& api) { return delete_pd(api, {1}); }, 9, "PD1 is still used by DG0"},
      {"delete of the largest id", [](Api& api) { return delete_pd(api, {kHugeId}); }, 5,
       "PD4294967295 not in dravo config"},
      {"replace with an empty device", [](Api& api) { return replace_pd(api, 0, ""); }, 5,
       "Not found device guid "},
      {"replace of a free drive", [](Api& api) { return replace_pd(api, 3, kNqn + "5"); }, 9, ""},
      // drive groups
      {"a group of no drive", [](Api& api) { return create_dg(api, dvapi::DGM_RAID0, {}); }, 9,
       "Invalid number of PDs for RAID0: 0"},
      {"a mode out of range",
       [](Api& api) { return create_dg(api, static_cast<dvapi::DriveGroupMode>(99), {3}); }, 9,
       "Invalid number of PDs for UNKNOWN: 1"},
      {"a member id out of range", [](Api& api) { return create_dg(api, dvapi::DGM_RAID0, {kHugeId}); }, 5,
       "Failed to get PD4294967295 guid"},
      {"one drive twice", [](Api& api) { return create_dg(api, dvapi::DGM_RAID1, {3, 3}); }, 3,
       "PD3 listed more than once"},
      {"a member of another group", [](Api& api) { return create_dg(api, dvapi::DGM_RAID1, {3, 4}); }, 9,
       "PD4 guid " + kNqn + "4 not in valid state: online"},
      {"an unknown rebuild speed", [](Api& api) { return edit_dg(api, 0, "rebuild_speed", ""); }, 3,
       "DriveGroupEdit: invalid speed value: "},
      {"the rebuild speed it has, in capitals",
       [](Api& api) { return edit_dg(api, 0, "rebuild_speed", "HIGH"); }, 9,
       "DriveGroupEdit: rebuild_speed is already high"},
      {"an empty locating value", [](Api& api) { return edit_dg(api, 0, "locating", ""); }, 3,
       "Unknown value: "},
      {"an over-long attribute", [](Api& api) { return edit_dg(api, 0, kLongText, "on"); }, 3,
       "Unknown attribute: " + kLongText},
      {"edit of a group id out of range", [](Api& api) { return edit_dg(api, -1, "locating", "start"); },
       5, "DG-1 not found"},
      {"delete of the largest group id", [](Api& api) { return delete_dg(api, {kHugeId}); }, 5,
       "DG4294967295 not found"},
      // virtual drives
      {"size 0 without all", [](Api& api) { return create_vd(api, 0, 0, false); }, 8,
       "DG0: No enough size, free = 0"},
      {"the largest size", [kHugeSize](Api& api) { return create_vd(api, 0, kHugeSize, false); }, 8,
       "need = 18446744073709551615"},
      {"a size one byte over the free space", [](Api& api) { return create_vd(api, 1, 1, false); }, 8,
       "DG1: No enough size, free = 0, need = 1"},
      {"a group id out of range", [](Api& api) { return create_vd(api, -1, 4096, false); }, 5,
       "DG-1 not found"},
      {"a forced clean on a full group",
       [](Api& api) {
         // Written out in the row, as this is the one call here that goes through the private
         // service.
         dvapi::ExtendedVirtualDriveCreateRequest request;
         request.set_dg_id(1);
         request.set_all_size(true);
         // The flag must not get round the space check: DG1 is full, so the request is refused for
         // lack of space like an ordinary one.
         request.set_force_clean(true);
         dvapi::ExtendedVirtualDriveCreateReply reply;
         Outcome outcome = of(api.priv->ExtendedVirtualDriveCreate(Api::Context().get(), request, &reply));
         if (reply.vd_id() != 0 || reply.vd_uuid() != 0) outcome.message += " (reply filled)";
         return outcome;
       },
       8, "DG1: No enough size, free = 0"},
      {"an attribute in other letter case",
       [](Api& api) { return edit_vd(api, 0, 0, "StripeCache", "none"); }, 3,
       "Unknown VD attribute StripeCache"},
      {"no cache to detach", [](Api& api) { return edit_vd(api, 0, 0, "stripecache", "none"); }, 5,
       "No stripe cache configured"},
      {"an empty cache path", [](Api& api) { return edit_vd(api, 0, 0, "stripecache", ""); }, 9,
       "Failed to find the corresponding VD of "},
      {"an over-long cache path", [](Api& api) { return edit_vd(api, 0, 0, "stripecache", kLongText); }, 9,
       "Failed to find the corresponding VD of " + kLongText},
      {"edit of an unknown VD", [](Api& api) { return edit_vd(api, 0, 7, "stripecache", "none"); }, 5,
       "DG0/VD7 not found"},
      {"delete of no VD", [](Api& api) { return delete_vd(api, 0, {}); }, 0, ""},
      {"delete of the largest VD id", [](Api& api) { return delete_vd(api, 0, {kHugeId}); }, 5,
       "VD4294967295 not found in DG0"},
      {"delete in an unknown group", [](Api& api) { return delete_vd(api, kHugeId, {0}); }, 5,
       "not found"},
      // configuration and checks
      {"an unknown config type to edit", [](Api& api) { return edit_config(api, 99); }, 5,
       "Unknown config type: 99"},
      {"an unknown config type to delete", [](Api& api) { return delete_config(api, 99, ""); }, 5,
       "Unknown config type: 99"},
      {"an empty SED guid", [](Api& api) { return delete_config(api, dvapi::CT_SED, ""); }, 5,
       " not found in SED key map"},
      {"an empty SED key", [](Api& api) { return edit_sed_key(api, kNqn + "3", ""); }, 3,
       "Empty SED key of " + kNqn + "3"},
      {"a SED GUID holding a NUL",
       [](Api& api) { return edit_sed_key(api, std::string("nqn.a\0b", 7), "key"); }, 3,
       "Invalid SED GUID"},
      {"a SED GUID holding a line end", [](Api& api) { return edit_sed_key(api, "nqn.x\r", "key"); },
       3, "Invalid SED GUID"},
      {"a SED GUID longer than an NQN",
       [](Api& api) { return edit_sed_key(api, "nqn." + std::string(5000, 'x'), "key"); }, 3,
       "Invalid SED GUID"},
      {"a check of an unknown group", [](Api& api) { return start_cc(api, {9}); }, 5,
       "Failed to start manual CC: No suitable DGs for CC."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = c.call(api_);
    // The cut to 200 characters applies to the failure report alone; the next check searches the
    // whole message.
    EXPECT_EQ(outcome.code, c.code) << outcome.message.substr(0, 200);
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message.substr(0, 200);
    ExpectConfigUnchanged();
  }
}

// Both tables run on the one server that SetUp prepared. Their checks are EXPECTs, so a failing
// row does not keep the later rows or the second table from running, and config_ carries over from
// the first table to the second.
TEST_F(BadInput, IsRefusedAsDocumentedAndChangesNothing) {
  RunClientCases();
  RunApiCases();
}

}  // namespace
