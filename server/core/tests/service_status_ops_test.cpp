// The status, identity and disk-list operations: they take no readiness
// check, so they answer on a core that is not started, and the gated
// operations around them refuse.
#include <string>
#include <vector>

#include "proto/ping_answer_mask.h"
#include "server/core/tests/misc_ops_machine.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/store/versions.h"

namespace misc_test {
namespace {

// Calls the status, identity and disk-list operations on services in different conditions: never
// started, started, held back by a pending driver model switch, and left by a failed start. The
// replies are compared with what the simulated machine and its storage driver report, and failures
// are injected into those just before the call that should meet them. The disk-list fixtures
// replace the default machine with their own description and mark disks as configured by adding
// keys to the drive map, so no real drive has to be created.
class StatusOps : public MiscOpsTest {};

// The answer is the seed XOR the mask, which lets a client that knows the mask check the reply.
TEST_F(StatusOps, PingAnswersTheSeedCombinedWithTheSharedMask) {
  DravoService& service = make_service();
  // Seed 0 returns the mask itself, all ones its complement, and the mask returns 0. Seed 1 flips
  // just the lowest bit of the mask.
  for (const std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu, dvapi::PingAnswerMask}) {
    dvapi::PingRequest request;
    request.set_seed(seed);
    dvapi::PingReply reply;
    ASSERT_TRUE(service.Ping(request, reply).ok());
    EXPECT_EQ(reply.seed(), seed ^ dvapi::PingAnswerMask) << seed;
  }
}

// Initialize is never called here, so both operations are shown to answer on a service that has
// only been constructed over a stored configuration.
TEST_F(StatusOps, VersionNamesTheBuildTheConfigurationAndTheProductLine) {
  store_groups(4, kFixtureGroups);
  DravoService& service = make_service();
  dvapi::VersionReply reply;
  ASSERT_TRUE(service.Version({}, reply).ok());
  EXPECT_EQ(reply.server_version(), build_version_text());
  EXPECT_EQ(reply.uuid_high(), 0x1111u);
  EXPECT_EQ(reply.uuid_low(), 0x2222u);
  EXPECT_EQ(reply.gpu_type(), 13);
  EXPECT_EQ(reply.product_line(), "Ostrevo");

  dvapi::ExtendedVersionReply driver;
  ASSERT_TRUE(service.ExtendedVersion({}, driver).ok());
  EXPECT_EQ(driver.kmod_version(), "1.0.0.0-sim");
  // Armed after the first call succeeded, so the next version query is the one that fails. The
  // operation still answers OK and leaves the version empty, which is how a client learns that the
  // driver gave none.
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_DRIVER_VERSION_GET", 1,
                                                     plat::ERROR_GEN_FAILURE);
  dvapi::ExtendedVersionReply failed;
  EXPECT_TRUE(service.ExtendedVersion({}, failed).ok());
  EXPECT_EQ(failed.kmod_version(), "");
}

TEST_F(StatusOps, ServiceStatusBeforeAStartAndWithADriverModelSwitchPending) {
  store_groups(4, kFixtureGroups);
  DravoService& service = make_service();
  dvapi::ServiceStatusReply before;
  ASSERT_TRUE(service.ServiceStatus({}, before).ok());
  EXPECT_FALSE(before.service_ready());
  EXPECT_TRUE(before.controller_available());
  EXPECT_FALSE(before.need_reboot());

  // A YAML node is a handle to shared data. Without the clone, the assignment below would change
  // the default section for whoever reads it next.
  YAML::Node wddm = YAML::Clone(hw_test::default_gpu_section());
  wddm["driver_model"] = "WDDM";
  // The GPU has to be in this driver model before Initialize runs, because it is the start that
  // finds the switch pending.
  ASSERT_EQ(sim::gpu().reset(wddm), 0);
  EXPECT_LT(service.Initialize(), 0);
  dvapi::ServiceStatusReply pending;
  ASSERT_TRUE(service.ServiceStatus({}, pending).ok());
  EXPECT_FALSE(pending.service_ready());
  EXPECT_TRUE(pending.controller_available());
  // Tells this failure from a missing controller: the GPU is there, the service is not ready, and
  // a reboot is what it waits for.
  EXPECT_TRUE(pending.need_reboot());
}

// Each reply word is the driver's word of the same name (the reply's field
// numbers run in another order); a failed command answers 13.
TEST_F(StatusOps, TestGivesTheDriversCountersWordForWord) {
  DravoService& service = started();
  dvapi::TestReply reply;
  ASSERT_TRUE(service.Test({}, reply).ok());
  // The driver is asked directly, after the service, so equality relies on no request moving the
  // counters between the two reads.
  DriverTestInfo counters{};
  ASSERT_EQ(ioctl_get_test_info(*driver_, counters), 0);
  EXPECT_EQ(reply.total_cpu_request(), static_cast<int>(counters.total_cpu_request));
  EXPECT_EQ(reply.inflight_cpu_request(), static_cast<int>(counters.inflight_cpu_request));
  EXPECT_EQ(reply.total_gpu_request(), static_cast<int>(counters.total_gpu_request));
  EXPECT_EQ(reply.inflight_gpu_request(), static_cast<int>(counters.inflight_gpu_request));

  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_GET_TEST_INFO", 1, plat::ERROR_GEN_FAILURE);
  dvapi::TestReply failed;
  expect_status(service.Test({}, failed), grpc::StatusCode::INTERNAL, "Failed to get test info");
  // The failed call leaves the reply at its defaults, so a client has to look at the status: a 0
  // here is no count.
  EXPECT_EQ(failed.total_cpu_request(), 0);
}

// Shows two ways of not offering a feature on a started service: the connect answers UNIMPLEMENTED
// with a text, the target list answers OK with an empty reply. The unchanged file shows that
// neither saves anything.
TEST_F(StatusOps, RemoteTargetsAreUnsupportedAndTheNvmeOfTargetsDoNothing) {
  DravoService& service = started();
  const std::string file = conf_bytes();
  dvapi::RemoteTargetConnectRequest connect;
  dvapi::RemoteTargetConnectReply connected;
  expect_status(service.RemoteTargetUnsupported(connect, connected), grpc::StatusCode::UNIMPLEMENTED,
                "Feature not supported for Windows");
  dvapi::NVMeoFTargetListRequest list;
  dvapi::NVMeoFTargetListReply listed;
  EXPECT_TRUE(service.NVMeoFTargetNoop(list, listed).ok());
  EXPECT_EQ(listed.ByteSizeLong(), 0u);
  EXPECT_EQ(conf_bytes(), file);
}

// Inbox NVMe disks, one under the storage driver, a SATA boot disk holding
// C:, a SCSI data disk, one without any designator and one to make unreadable.
constexpr const char* kListMachine = R"(
nvme:
  defaults: {size: 64MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:free0"}
    - {id: nvme1, pci: "0000:3b:00.0", slot: 2, serial: "S1", nqn: "nqn.test:free1", numa_node: 1}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:taken", owner: dravo}
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 256MiB, wwid: "naa.50014ee0d5a1b001"}
  - {id: scsi0, product: "Data Disk", size: 128MiB, wwid: "naa.5000c500a0b1c201"}
  - {id: scsi1, product: "Bare Disk", size: 64MiB}
  - {id: scsi2, product: "Bad Disk", size: 64MiB, wwid: "naa.5000c500a0b1c202"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
storage_driver: {present: true}
)";

// Gives the list operations a machine with a disk of each kind they must tell apart. Its tests
// work on services that were not started, or whose start failed, so the drive map holds only the
// keys a test puts there.
class DiskLists : public MiscOpsTest {
 protected:
  const char* machine_text() const override { return kListMachine; }
  // Takes the path from the simulated disk, so the tests need not know how such paths are formed.
  std::string disk_path(const std::string& id) { return machine().disk(id)->interface_path(); }
  // The lists look only at the drive map's keys: an entry without a drive marks a disk as a PD.
  static void add_unbound_drive(DravoService& service, const std::string& key)
      DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(service);
    Access::drives(service).emplace(key, nullptr);
  }
  // Removes the null entries before the test ends, so nothing that runs later in the service meets
  // a key without a drive. As with the method above, the caller must not hold the service lock,
  // which is taken here.
  static void forget_drives(DravoService& service) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(service);
    Access::drives(service).clear();
  }
};

TEST_F(DiskLists, NvmeListsLeaveOutConfiguredDrivesAndAgreeOnPaths) {
  DravoService& service = make_service();
  dvapi::NVMeDriveListReply reply;
  ASSERT_TRUE(service.NVMeDriveList({}, reply).ok());
  // Two of the three controllers: the one owned by the storage driver is not listed.
  ASSERT_EQ(reply.nvme_drives_size(), 2);
  const dvapi::NVMeDrive& first = reply.nvme_drives(0);
  EXPECT_EQ(first.nqn(), "nqn.test:free0");
  EXPECT_EQ(first.address(), "0000:21:00.0");
  EXPECT_EQ(first.nsid(), 1);
  // Stays false for a listed drive, since a configured one is dropped from this list. The SCSI
  // list differs: it keeps such a disk and sets the flag.
  EXPECT_FALSE(first.binded());
  // The machine text gives 64MiB, and 64 << 20 is 67108864 bytes, so the capacity is in bytes and
  // not in blocks.
  EXPECT_EQ(first.capacity(), 64u << 20);
  EXPECT_EQ(first.dev_path(), disk_path("nvme0"));
  EXPECT_EQ(reply.nvme_drives(1).address(), "0000:3b:00.0");
  EXPECT_EQ(reply.nvme_drives(1).numa_node(), 1);

  dvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(service.NVMeDriveListPath({}, paths).ok());
  // The same disks in the same order as the detailed list, so a client may use either.
  EXPECT_EQ(std::vector<std::string>(paths.nvme_paths().begin(), paths.nvme_paths().end()),
            (std::vector<std::string>{disk_path("nvme0"), disk_path("nvme1")}));

  // The lists look only at the drive map's keys.
  add_unbound_drive(service, "nqn.test:free0");
  // Only the map entry has changed since the first call, so the drive missing from this reply is
  // left out because of its key.
  dvapi::NVMeDriveListReply after;
  ASSERT_TRUE(service.NVMeDriveList({}, after).ok());
  ASSERT_EQ(after.nvme_drives_size(), 1);
  EXPECT_EQ(after.nvme_drives(0).nqn(), "nqn.test:free1");
  dvapi::NVMeDriveListPathReply fewer;
  ASSERT_TRUE(service.NVMeDriveListPath({}, fewer).ok());
  EXPECT_EQ(fewer.nvme_paths_size(), 1);
  forget_drives(service);
}

// Steps: make scsi2 unreadable, mark scsi0 as a PD; the list holds neither
// the boot disk nor scsi2, scsi0 bound, the bare disk with an empty WWID.
TEST_F(DiskLists, ScsiListSkipsTheBootDiskAndWarnsOnAnUnreadableOne) {
  DravoService& service = make_service();
  // The failure has to last beyond one open: the list is read twice below, and scsi2 must be
  // missing from the second reply as well.
  machine().disk("scsi2")->faults().fail_nth("CreateFile", 1, plat::ERROR_ACCESS_DENIED, 100);
  dvapi::SCSIDriveListReply first;
  ASSERT_TRUE(service.SCSIDriveList({}, first).ok());
  std::string scsi0_wwid;
  // The WWID is taken from the service's own reply because the key added to the drive map has to
  // match the text the service reports, which need not be the text in the machine description.
  for (const dvapi::SCSIDrive& drive : first.scsi_drives())
    if (drive.dev_path() == disk_path("scsi0")) scsi0_wwid = drive.wwid();
  // Stops the test if scsi0 was not found. Otherwise an empty key would go into the drive map and
  // the checks below would say nothing about scsi0.
  ASSERT_FALSE(scsi0_wwid.empty());
  add_unbound_drive(service, scsi0_wwid);

  dvapi::SCSIDriveListReply reply;
  ASSERT_TRUE(service.SCSIDriveList({}, reply).ok());
  // Of the four entries under disks, the boot disk and the unreadable one are left out, which
  // leaves 2. The NVMe disks do not appear here either.
  ASSERT_EQ(reply.scsi_drives_size(), 2);
  // Indexed by path so that the checks do not depend on the order in which the disks are listed.
  std::map<std::string, dvapi::SCSIDrive> by_path;
  for (const dvapi::SCSIDrive& drive : reply.scsi_drives()) by_path[drive.dev_path()] = drive;
  ASSERT_EQ(by_path.count(disk_path("scsi0")), 1u);
  ASSERT_EQ(by_path.count(disk_path("scsi1")), 1u);
  EXPECT_TRUE(by_path.at(disk_path("scsi0")).binded());
  EXPECT_EQ(by_path.at(disk_path("scsi0")).capacity(), 128u << 20);
  EXPECT_EQ(by_path.at(disk_path("scsi1")).wwid(), "");
  EXPECT_FALSE(by_path.at(disk_path("scsi1")).binded());
  // Compares only the start of the model text, so padding or a suffix after the product name does
  // not matter.
  EXPECT_EQ(by_path.at(disk_path("scsi1")).model().rfind("Bare Disk", 0), 0u);
  // The prefix ends where the reason begins, so the test fixes which disk is named but not the
  // wording of the error.
  EXPECT_FALSE(log_.starting_with("warning Failed to get info of SCSI disk " + disk_path("scsi2") + ": ").empty());
  forget_drives(service);
}

// A machine whose single disk is an NVMe one that carries volume C, with no entry under disks.
class NvmeBootDisk : public MiscOpsTest {
 protected:
  const char* machine_text() const override {
    return R"(
nvme:
  defaults: {size: 64MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:boot"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [nvme0]}
storage_driver: {present: true}
)";
  }
};

// The disk Windows runs from is kept out of the NVMe list and does not turn up in the SCSI list
// instead. Both calls answer OK, so an empty list is a normal result and not an error.
TEST_F(NvmeBootDisk, TheOnlyNamespaceHoldingWindowsListsNothing) {
  DravoService& service = make_service();
  dvapi::NVMeDriveListReply reply;
  ASSERT_TRUE(service.NVMeDriveList({}, reply).ok());
  EXPECT_EQ(reply.nvme_drives_size(), 0);
  dvapi::SCSIDriveListReply scsi;
  ASSERT_TRUE(service.SCSIDriveList({}, scsi).ok());
  EXPECT_EQ(scsi.scsi_drives_size(), 0);
}

// After a start that failed for want of a GPU: the lists and the lock-free
// operations answer, every gated operation and the catalogue answer 14.
TEST_F(DiskLists, AfterAFailedStartOnlyTheUngatedOperationsAnswer) {
  // The calls up to the counters need no GPU: they read the machine's disks, the storage driver
  // and the service's identity, so a failed start leaves them working.
  DravoService& service = failed_start();
  dvapi::NVMeDriveListReply nvme;
  EXPECT_TRUE(service.NVMeDriveList({}, nvme).ok());
  EXPECT_EQ(nvme.nvme_drives_size(), 2);
  dvapi::SCSIDriveListReply scsi;
  EXPECT_TRUE(service.SCSIDriveList({}, scsi).ok());
  dvapi::ExtendedVersionReply version;
  EXPECT_TRUE(service.ExtendedVersion({}, version).ok());
  EXPECT_EQ(version.kmod_version(), "1.0.0.0-sim");
  dvapi::VersionReply identity;
  EXPECT_TRUE(service.Version({}, identity).ok());
  dvapi::TestReply counters;
  EXPECT_TRUE(service.Test({}, counters).ok());

  // One text for all the refusals below, since the gated operations are expected to share the same
  // readiness check.
  constexpr const char* kRefusal = "Service not activated";
  dvapi::Void none;
  dvapi::CCDescribeReply cc;
  // This request and the ones after it are empty. The readiness refusal therefore has to come
  // before any complaint about their contents.
  expect_status(service.CCDescribe({}, cc), grpc::StatusCode::UNAVAILABLE, kRefusal);
  expect_status(service.CCStartManualTask({}, none), grpc::StatusCode::UNAVAILABLE, kRefusal);
  expect_status(service.CCStopCurrentTask({}, none), grpc::StatusCode::UNAVAILABLE, kRefusal);
  expect_status(service.CCSetPolicy({}, none), grpc::StatusCode::UNAVAILABLE, kRefusal);
  expect_status(service.CCSetScheduleMode({}, none), grpc::StatusCode::UNAVAILABLE, kRefusal);
  expect_status(service.CCSetExcludedDGs({}, none), grpc::StatusCode::UNAVAILABLE, kRefusal);
  dvapi::ConfigEditReply edited;
  expect_status(service.ConfigEdit({}, edited), grpc::StatusCode::UNAVAILABLE, kRefusal);
  dvapi::ConfigDescribeReply described;
  expect_status(service.ConfigDescribe({}, described), grpc::StatusCode::UNAVAILABLE, kRefusal);
  dvapi::ConfigDeleteReply deleted;
  expect_status(service.ConfigDelete({}, deleted), grpc::StatusCode::UNAVAILABLE, kRefusal);
  dvapi::EventListReply events;
  expect_status(service.EventList({}, events), grpc::StatusCode::UNAVAILABLE, kRefusal);
  expect_status(service.EventDelete({}, none), grpc::StatusCode::UNAVAILABLE, kRefusal);
  dvapi::EventJsonReply catalogue;
  expect_status(service.EventJson({}, catalogue), grpc::StatusCode::UNAVAILABLE, kRefusal);
  // The catalogue is refused like the rest, and nothing is filled in before the refusal.
  EXPECT_EQ(catalogue.eventjson_map_size(), 0);
  EXPECT_TRUE(log_.starting_with("error Failed to start").empty()) << "refusals are not logged";
}

}  // namespace
}  // namespace misc_test
