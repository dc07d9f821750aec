// The configuration comes back after what cuts or damages it at rest: a save
// cut inside a drive's first copy slot, drives with a restricted size and no
// dravo.conf, a damaged UUID or layout number, a damaged file that cannot be
// kept as evidence, an older file put back beside a disk with a newer copy
// that the start does not weigh. Each runs the real dravo_server as the
// service, with dravoctl and dravo-sim.
#include <filesystem>
#include <fstream>

#include <grpcpp/grpcpp.h>

#include "dravoapi_public_service.grpc.pb.h"

#include "server/host/tests/scenarios/config_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scenario::nqn;
using scenario::Result;
using scenario::kIoDeviceError;

using scenario::has;

using ConfigRecovery = scenario::ConfigAtRest;

// restore_takes_the_whole_second_slot_of_a_save_cut_in_the_first:
//  1. PD0 of nvme0; every internal request from the 5th on fails, as a crash
//     would stop them: the next save writes the second slot whole, flushes it
//     and writes the first slot's record, not its header.
//  2. A change (PD0 locating) is saved; killed.
//  3. dravo.conf deleted: `restore config --auto` restores the saved record
//     from the second slot.
TEST_F(ConfigRecovery, restore_takes_the_whole_second_slot_of_a_save_cut_in_the_first) {
  UseNvmeDrives(1, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", nqn(0)});
  Hands({"fail", "IOCTL_PCI_INTERNAL_IO", "5", kIoDeviceError, "1000"});
  Ctl({"edit", "pd", "0", "locating", "start"});
  server_.reset();  // SIGKILL

  const scenario::DriveCopies copies = scenario::read_drive_copies(root_, 0);
  ASSERT_TRUE(copies.first.present && !copies.first.whole && copies.second.whole);
  const std::optional<dvapi::DravoConfig> saved = scenario::read_dravo_conf();
  ASSERT_TRUE(saved);
  const std::optional<dvapi::DravoConfig> restored = RestoreWithoutFile();
  ASSERT_TRUE(restored);
  ExpectSameRecord(*saved, *restored);
}

// newer_copy_on_a_disk_not_weighed_takes_it_offline:
//  1. PD0 of the SCSI disk; dravo.conf kept as it is; PD0 edited a few
//     times, so the disk carries later records.
//  2. Stopped; the kept dravo.conf put back; started: the start weighs the
//     file against NVMe copies only, so the file stands, and the disk's copy,
//     newer than the running record, takes PD0 offline with its line and
//     event and is not written over.
TEST_F(ConfigRecovery, newer_copy_on_a_disk_not_weighed_takes_it_offline) {
  const std::string scsi_disk = "naa.5000C500A0B1C201";  // the default machine's scsi0
  UseNvmeDrives(1, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  {  // dravoctl names NVMe drives and device paths only: the API takes the WWID
    auto api = dvapi::DravoAPIPublic::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(Port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    dvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(scsi_disk);
    dvapi::PhysicalDriveCreateReply reply;
    const grpc::Status status = api->PhysicalDriveCreate(&context, request, &reply);
    ASSERT_TRUE(status.ok() && reply.pds_size() == 1 && reply.pds(0).code() == 0)
        << status.error_message() << " " << reply.ShortDebugString();
  }
  const std::string older = host_test::read_text(scenario::dravo_conf());
  for (const char* step : {"start", "stop"}) Ctl({"edit", "pd", "0", "locating", step});
  StopServer();
  const std::optional<dvapi::DravoConfig> newer = scenario::read_dravo_conf();
  ASSERT_TRUE(newer);
  ASSERT_TRUE(scenario::read_drive_copies(root_, "scsi0").newest());

  std::ofstream(scenario::dravo_conf(), std::ios::binary | std::ios::trunc) << older;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_FALSE(fs::exists(scenario::dravo_conf().string() + ".bad")) << host_test::server_log();
  const std::optional<dvapi::DravoConfig> running = scenario::read_dravo_conf();
  ASSERT_TRUE(running);
  ASSERT_LT(running->config_epoch(), newer->config_epoch()) << "the start kept the older file";
  EXPECT_TRUE(has(host_test::server_log(), "PD0: its configuration copy is newer than dravo.conf; mark offline"))
      << host_test::server_log();
  EXPECT_TRUE(has(Events(), "Physical Drive 0 state has transitioned from unconfigured good to offline.")) << Events();
  EXPECT_EQ(scenario::field(Ctl({"describe", "pd", "0"}), "State:"), "OFFLINE");
  const dvapi::DravoConfig* kept = scenario::read_drive_copies(root_, "scsi0").newest();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->config_epoch(), newer->config_epoch()) << "the older record was written over the disk's copy";
  StopServer();
}

// restricted_members_are_found_without_dravo_conf:
//  1. RAID5 DG of PD0-PD2 made with `--size 128MiB` on 256 MiB drives, a VD;
//     stopped; dravo.conf deleted.
//  2. Start: no first start: the copies on the three drives are told of and
//     their controllers stay with the storage driver.
//  3. Stopped; `restore config --auto` finds the three copies; started: the
//     lists are as before.
TEST_F(ConfigRecovery, restricted_members_are_found_without_dravo_conf) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ctl({"create", "pd", "-q", "--size", "128MiB", nqn(0), nqn(1), nqn(2)});
  Ctl({"create", "dg", "-q", "RAID5", "0-2"});
  Ctl({"create", "vd", "0"});
  const std::string reference = Lists();
  StopServer();
  ASSERT_TRUE(fs::remove(scenario::dravo_conf()));

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_TRUE(has(host_test::server_log(), "Found configuration copies on 3 drives; run dravoctl restore config"))
      << host_test::server_log();
  const std::string owners = Hands({"list"});
  for (int drive = 0; drive < 3; ++drive) EXPECT_TRUE(has(owners, "nqn=" + nqn(drive) + " owner=dravo")) << owners;
  StopServer();

  ASSERT_TRUE(RestoreWithoutFile());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference);
}

// A dravo.conf damaged at rest, with whole copies on the members:
//  1. RAID5 DG of PD0-PD2 with a VD; stopped.
//  2. dravo.conf damaged as the case says, what lies beside it prepared.
//  3. Start: the lists are the reference (no member offline), the damaged
//     bytes are kept under the case's name (earlier evidence untouched) or,
//     where nothing can be kept, that is logged and the start goes on.
struct AtRest {
  const char* name;
  void (*damage)(dvapi::DravoConfig&);
  void (*beside)(const fs::path& conf);  // what an earlier incident left
  const char* kept;                      // the suffix the damaged bytes are kept under; "": none
  const char* why;                       // the start of the reason logged
};
void PrintTo(const AtRest& c, std::ostream* out) { *out << c.name; }

class DamagedAtRest : public ConfigRecovery, public testing::WithParamInterface<AtRest> {};

TEST_P(DamagedAtRest, starts_from_the_members_copies) {
  UseNvmeDrives(3, "256MiB");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  CreateGroupWithVd("RAID5", 0, 3);
  const std::string reference = Lists();
  StopServer();

  std::optional<dvapi::DravoConfig> record = scenario::read_dravo_conf();
  ASSERT_TRUE(record);
  GetParam().damage(*record);
  scenario::write_dravo_conf(*record);
  const std::string damaged = host_test::read_text(scenario::dravo_conf());
  const fs::path conf = scenario::dravo_conf();
  GetParam().beside(conf);
  const std::string earlier = host_test::read_text(conf.string() + ".bad");

  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Lists(), reference);
  const std::string log = host_test::server_log();
  EXPECT_TRUE(has(log, "dravo.conf " + std::string(GetParam().why))) << log;
  const std::string kept = GetParam().kept;
  if (kept.empty()) {
    EXPECT_TRUE(has(log, "Failed to keep damaged config file")) << log;
  } else {
    EXPECT_EQ(host_test::read_text(conf.string() + kept), damaged);
  }
  if (kept != ".bad") {
    EXPECT_EQ(host_test::read_text(conf.string() + ".bad"), earlier);
  }
}

void nothing_beside(const fs::path&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedAtRest,
    testing::Values(
        // One bit of the UUID: no member carries the file's UUID, all carry one other.
        AtRest{"uuid_bit_flipped", [](dvapi::DravoConfig& c) { c.set_uuid_low(c.uuid_low() ^ 0x100); },
               nothing_beside, ".bad", "has UUID"},
        // The layout byte 4 flipped to 0: the file is not old, its copies say.
        AtRest{"layout_flipped_to_0", [](dvapi::DravoConfig& c) { c.set_config_ver(0); }, nothing_beside, ".bad", "states layout 0"},
        // Cut short behind its groups, before its layout number and UUID: it reads as layout 0.
        AtRest{"cut_behind_its_groups",
               [](dvapi::DravoConfig& c) {
                 dvapi::DravoConfig groups;
                 *groups.mutable_dg_map() = c.dg_map();
                 c = groups;
               },
               nothing_beside, ".bad", "states layout 0 and UUID"},
        // An earlier incident's evidence stays; this one is numbered.
        AtRest{"earlier_evidence_stays",
               [](dvapi::DravoConfig& c) { c.set_config_epoch(1); },
               [](const fs::path& conf) { std::ofstream(conf.string() + ".bad") << "earlier incident"; }, ".bad.1", "is older"},
        // Nothing can be kept (the temporary file's name taken by a folder): the copies stand in all the same.
        AtRest{"evidence_cannot_be_written",
               [](dvapi::DravoConfig& c) { c.set_config_epoch(1); },
               [](const fs::path& conf) { fs::create_directory(conf.string() + ".bad.tmp"); }, "", "is older"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
