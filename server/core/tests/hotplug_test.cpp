// Hot-plug handling of DravoService on the running RAID5 group of the service
// machine: driver events, disk arrivals and removals, and NVMe controllers
// that turn up under the operating system's driver. The handlers are called
// as the device-event thread calls them; the machine is changed first, as a
// pulled or plugged drive would change it.
#include <algorithm>
#include <limits>
#include <map>

#include <yaml-cpp/yaml.h>

#include "server/core/kernel_event.h"
#include "server/core/tests/service_thread_machine.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/hw/driver/driver_commands.h"
#include "server/store/sed_key_store.h"

// The handlers the host never calls directly, and the first-arrival flags.
struct HotplugTestAccess {
  static bool pd_added(DravoService& s, const std::string& guid, bool from_driver_event) {
    ServiceLock lock(s.service_mutex_);
    return s.steps_->drive_hotplug.drive_added(guid, from_driver_event);
  }
  static void want_first_arrival(DravoService& s, int dg_id, int vd_id) {
    ServiceLock lock(s.service_mutex_);
    s.inventory_.WishCleanOnArrival(stripe_cache_key(dg_id, vd_id));
    s.inventory_.WishWriteCacheOnArrival(stripe_cache_key(dg_id, vd_id));
  }
  static std::size_t first_arrival_wishes(DravoService& s) {
    ServiceLock lock(s.service_mutex_);
    return s.inventory_.clean_on_arrival().size() + s.inventory_.write_cache_on_arrival().size();
  }
};

namespace core_test {
namespace {

// The service machine with a SCSI disk configured as PD5 and an NVMe
// controller under the inbox driver that no configuration names.
const std::string& hotplug_machine_text() {
  static const std::string text = [] {
    YAML::Node machine = YAML::Load(kServiceMachine);
    machine["nvme"]["controllers"].push_back(YAML::Load(
        R"({id: nvme6, pci: "0000:27:00.0", slot: 7, serial: "S6", nqn: "nqn.test:stray", owner: inbox, size: 256MiB})"));
    machine["disks"].push_back(YAML::Load(
        R"({id: scsi0, bus: scsi, product: "Data Disk", size: 200MiB, wwid: "naa.5000c500a0b1c201"})"));
    return YAML::Dump(machine);
  }();
  return text;
}
constexpr const char* kScsiWwid = "naa.5000C500A0B1C201";  // as the disk reports it
constexpr int kScsiPd = 5;
constexpr int kFreePd = 4;  // configured, in no group

class HotplugTest : public ServiceMachineTest {
 protected:
  const char* machine_text() const override { return hotplug_machine_text().c_str(); }

  void SetUp() override {
    ServiceMachineTest::SetUp();
    store_raid5();
    auto config = get_config();
    ASSERT_EQ(config_add_pd(*config, kScsiWwid, dvapi::PDT_SCSI, 0, kScsiPd, 20000, 0, 0), kScsiPd);
    ASSERT_EQ(save_config(*config, nullptr), 0);
    restart_singletons();
    start_service();
  }

  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
    ServiceMachineTest::TearDown();
  }

  void restart_singletons() {
    singletons_.reset();
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
  }

  // Event codes in the order written.
  std::vector<std::uint64_t> events() {
    dvapi::EventListRequest request;
    request.set_endtime(std::numeric_limits<std::uint64_t>::max());
    dvapi::EventListReply reply;
    EXPECT_TRUE(service_->EventList(request, reply).ok());
    std::vector<std::uint64_t> codes;
    for (const auto& event : reply.event_list())
      if (event.event_type() == 10009 || event.event_type() == 10010)
        codes.push_back(event.event_type());
    return codes;
  }
  std::uint64_t kicks() { return ipc_load(page().wanted_version); }
  std::uint64_t stored_epoch() { return get_config()->config_epoch(); }

  // A member pulled and its removal reported by the driver.
  void pull(int i) {
    ASSERT_EQ(machine().set_controller_present("nvme" + std::to_string(i), false), 0);
    service_->HandleKernelEvent(KE_DRIVE_REMOVED, pd_guid(i));
    ASSERT_EQ(drive(i)->state(), dvapi::PDS_MISSING);
  }
  void plug(int i) { ASSERT_EQ(machine().set_controller_present("nvme" + std::to_string(i), true), 0); }
  // The driver's drive-added event for a plugged drive. The controller comes
  // back reset and may not answer at once: the event is repeated until it
  // does, as the driver raises it only once the drive is there.
  void report_added(int i, const std::string& suffix = "") {
    ASSERT_TRUE(eventually([&] {
      service_->HandleKernelEvent(KE_DRIVE_ADDED, pd_guid(i) + suffix);
      return drive(i)->state() != dvapi::PDS_MISSING;
    }));
  }

  std::string disk_path(const std::string& disk_id) {
    const auto disk = machine().disk(disk_id);
    return disk ? disk->interface_path() : std::string();
  }
  std::shared_ptr<DravoPhysicalDrive> scsi_drive() {
    return ServiceTestAccess::drive(*service_, kScsiWwid);
  }
};

TEST_F(HotplugTest, DriverEventsHotRemoveAndHotPlugAMemberOnceEach) {
  const std::uint64_t kicks_before = kicks();
  pull(1);
  EXPECT_EQ(kicks(), kicks_before + 1);
  EXPECT_TRUE(log_.has("info dravo event 1 nqn nqn.test:pd1"));

  // A second removal finds it missing: a warning, no event, no kick.
  service_->HandleKernelEvent(KE_DRIVE_REMOVED, pd_guid(1));
  EXPECT_TRUE(log_.has("warning PD1: already missing"));
  EXPECT_EQ(kicks(), kicks_before + 1);

  plug(1);
  const std::uint64_t epoch = stored_epoch();
  // The driver's name may carry trailing blanks.
  report_added(1, "  ");
  EXPECT_EQ(kicks(), kicks_before + 2);
  EXPECT_GT(stored_epoch(), epoch);
  EXPECT_EQ(events(), (std::vector<std::uint64_t>{10010, 10009}));

  // The same event for a present drive is only a debug line.
  service_->HandleKernelEvent(KE_DRIVE_ADDED, pd_guid(1));
  EXPECT_EQ(log_.starting_with("debug PD1: ignore hotplug event in state").size(), 1u);
  EXPECT_EQ(kicks(), kicks_before + 2);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(HotplugTest, OtherKindsOnlyLog) {
  const std::uint64_t kicks_before = kicks();
  const struct {
    std::int32_t kind;
    const char* info;   // empty: no line at all
    const char* debug;
  } cases[] = {
      {KE_DRIVE_RESET, "info dravo event 2 nqn nqn.test:pd0", "debug DravoService::handle_pd_reset"},
      {KE_DRIVE_ERROR, "info dravo event 3 nqn nqn.test:pd0", "debug DravoService::handle_pd_error"},
      {KE_IO_ACTIVITY, "", ""},
      {17, "info dravo event 17 nqn nqn.test:pd0", ""},
  };
  for (const auto& c : cases) {
    const std::size_t lines_before = log_.lines().size();
    service_->HandleKernelEvent(c.kind, pd_guid(0));
    const std::size_t added = log_.lines().size() - lines_before;
    EXPECT_EQ(added, (*c.info ? 1u : 0u) + (*c.debug ? 1u : 0u)) << c.kind;
    if (*c.info) {
      EXPECT_EQ(log_.count(c.info), 1) << c.kind;
    }
    if (*c.debug) {
      EXPECT_EQ(log_.count(c.debug), 1) << c.kind;
    }
  }
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(drive(0)->state(), dvapi::PDS_ONLINE);
}

TEST_F(HotplugTest, ADriveInNoGroupCommitsWithoutAKick) {
  const std::uint64_t kicks_before = kicks();
  ASSERT_EQ(machine().set_controller_present("nvme4", false), 0);
  service_->HandleKernelEvent(KE_DRIVE_REMOVED, pd_guid(kFreePd));
  ASSERT_EQ(drive(kFreePd)->state(), dvapi::PDS_MISSING);
  plug(kFreePd);
  const std::uint64_t epoch = stored_epoch();
  report_added(kFreePd);
  EXPECT_EQ(drive(kFreePd)->state(), dvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_GT(stored_epoch(), epoch);
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_EQ(events(), (std::vector<std::uint64_t>{10010, 10009}));
}

TEST_F(HotplugTest, AnUnknownControllerGoesBackToTheInboxDriver) {
  ASSERT_EQ(machine().set_owner("nvme6", sim::ControllerOwner::Dravo), 0);
  service_->HandleKernelEvent(KE_DRIVE_ADDED, "nqn.test:stray");
  EXPECT_TRUE(log_.has("debug Got PD added event of unknown NVMe: nqn.test:stray"));
  EXPECT_EQ(machine().owner("nvme6"), sim::ControllerOwner::Inbox);
  EXPECT_TRUE(events().empty());
}

// Steps: the group resynchronises from 512 while PD2 is out, taken out
// before the group re-derived its state; PD2 comes back, by the driver's
// event or by the "online" marker; the resynchronisation starts over at 0,
// pinned there until the relaunch, and the record says so. The worker is
// ended first: its passes would move the position on. Each return has a
// service of its own: taken out with no relaunch, PD2 stays in the kernels'
// groups, and a second return would reset its controller under the sync the
// first one restarted on its queues, which no way out of the service allows
// (each relaunches first).
class ResyncReturnTest : public HotplugTest {
 protected:
  void ExpectSyncRestartsAtZero(void (*take_out)(DravoPhysicalDrive&),
                                const std::function<void()>& bring_back) {
    ServiceTestAccess::stop_worker(*service_);
    const auto dg = group();
    const auto member = drive(2);
    ServiceTestAccess::locked(*service_, [&]() DRAVO_REQUIRES(service_lock) {
      dg->set_flags(dg->flags() | dvapi::DGF_RESYNC);
      dg->update_state();
      dg->set_sync_pos(512);
      take_out(*member);
    });
    ASSERT_EQ(locked([&] { return dg->state(); }), dvapi::DGS_RESYNC);
    bring_back();
    EXPECT_EQ(locked([&] { return dg->sync_pos(); }), 0);
    EXPECT_EQ(stored_config().dg_map().at(0).sync_pos(), 0u);
  }
};

TEST_F(ResyncReturnTest, AHotPluggedMemberRestartsItAtZero) {
  ExpectSyncRestartsAtZero(
      [](DravoPhysicalDrive& pd) DRAVO_REQUIRES(service_lock) { ASSERT_EQ(pd.hot_remove(), 0); },
      [this] {
        EXPECT_TRUE(HotplugTestAccess::pd_added(*service_, pd_guid(2), true));
        EXPECT_TRUE(locked([dg = group()] { return dg->sync_pinned(); }));
        ServiceTestAccess::kick(*service_);
      });
}

TEST_F(ResyncReturnTest, AMemberMarkedOnlineRestartsItAtZero) {
  ExpectSyncRestartsAtZero(
      [](DravoPhysicalDrive& pd) DRAVO_REQUIRES(service_lock) {
        ASSERT_GT(pd.set_marker(dvapi::PDM_OFFLINE), 0);
      },
      [this] {
        dvapi::PhysicalDriveEditRequest request;
        request.set_pd_id(2);
        request.set_attr("marker");
        request.set_val("online");
        dvapi::PhysicalDriveEditReply reply;
        EXPECT_TRUE(service_->PhysicalDriveEdit(request, reply).ok());
      });
}

TEST_F(HotplugTest, NvmeArrivalUnderTheInboxDriverBindsOnlyAConfiguredNvmeDrive) {
  pull(3);
  plug(3);
  ASSERT_EQ(machine().set_owner("nvme3", sim::ControllerOwner::Inbox), 0);
  const std::size_t forcekmem_before = driver_command_count(dravo_ioctl::IOCTL_FORCEKMEM_SET);

  // Unknown names and drives of other kinds are left alone, silently.
  const std::size_t lines_before = log_.lines().size();
  service_->handle_nvme_subsys_added("nqn.test:stray");
  service_->handle_nvme_subsys_added(kScsiWwid);
  EXPECT_EQ(log_.lines().size(), lines_before + 2);  // the two entry lines
  EXPECT_EQ(machine().owner("nvme6"), sim::ControllerOwner::Inbox);

  service_->handle_nvme_subsys_added(pd_guid(3) + " \r\n");
  EXPECT_TRUE(log_.has("debug DravoService::handle_nvme_subsys_added: nqn.test:pd3"));
  EXPECT_EQ(machine().owner("nvme3"), sim::ControllerOwner::Dravo);
  EXPECT_EQ(driver_command_count(dravo_ioctl::IOCTL_FORCEKMEM_SET), forcekmem_before);
  // Nothing more until the driver reports the drive.
  EXPECT_EQ(drive(3)->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(events(), (std::vector<std::uint64_t>{10010}));
}

TEST_F(HotplugTest, ADiskArrivalOfAPresentScsiDriveRemovesAndPlugsItOnce) {
  ASSERT_NE(scsi_drive()->state(), dvapi::PDS_MISSING);
  service_->handle_disk_added(disk_path("scsi0"));
  EXPECT_TRUE(log_.has("warning PD5: hotplugged while not removed previously; remove it first"));
  EXPECT_TRUE(log_.has("info PD5 hot-removed"));
  EXPECT_NE(scsi_drive()->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(events(), (std::vector<std::uint64_t>{10009}));
  EXPECT_TRUE(log_.has("debug DravoService::handle_disk_added exit"));

  // Its removal finds it by its device path.
  ASSERT_EQ(machine().set_disk_present("scsi0", false), 0);
  service_->handle_disk_removed(disk_path("scsi0"));
  EXPECT_EQ(scsi_drive()->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(events(), (std::vector<std::uint64_t>{10009, 10010}));
  EXPECT_FALSE(log_.has("debug DravoService::handle_disk_removed exit"));
}

// nvme6's namespace, under the inbox driver, configured as an NVMe-oF PD6:
// the removal of its disk is left to the fabric's own events.
TEST_F(HotplugTest, ADiskRemovalOfAnNvmeOfDriveIsIgnored) {
  DiskInventory inventory;
  ASSERT_EQ(list_disks(inventory), 0);
  const auto ns = std::find_if(inventory.namespaces_by_wwid.begin(), inventory.namespaces_by_wwid.end(),
                               [](const auto& entry) { return entry.second.nqn == "nqn.test:stray"; });
  ASSERT_NE(ns, inventory.namespaces_by_wwid.end());
  const std::string wwid = ns->first;
  stop_service();
  auto config = get_config();
  ASSERT_EQ(config_add_pd(*config, wwid, dvapi::PDT_NVME_FABRIC, 0, 6, 20000, 0, 0), 6);
  ASSERT_EQ(save_config(*config, nullptr), 0);
  restart_singletons();
  start_service();
  const auto fabric = ServiceTestAccess::drive(*service_, wwid);
  ASSERT_TRUE(fabric);
  const int state = locked([&] { return fabric->state(); });
  ASSERT_NE(state, dvapi::PDS_MISSING);
  const std::string path = locked([&] { return fabric->dev_path(); });
  const std::uint64_t kicks_before = kicks();

  ASSERT_EQ(machine().set_controller_present("nvme6", false), 0);
  service_->handle_disk_removed(path);
  EXPECT_TRUE(log_.has("debug Ignore disk removed event from NVMe-of disk"));
  EXPECT_EQ(locked([&] { return fabric->state(); }), state);
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_TRUE(events().empty());
}

TEST_F(HotplugTest, AnInboxNvmeDiskIsIgnoredUnlessConfiguredAsABlockDevice) {
  const std::string path = disk_path("nvme6");
  ASSERT_FALSE(path.empty());
  service_->handle_disk_added(path);
  EXPECT_TRUE(log_.has("debug event thread: got local nvme disk added"));
  EXPECT_TRUE(log_.has("debug ignore nvme disk"));
  EXPECT_FALSE(log_.has("debug DravoService::handle_disk_added exit"));
  EXPECT_TRUE(events().empty());
}

TEST_F(HotplugTest, AReadOnlyGroupIsProtectedAgainAtEveryVdDiskArrival) {
  const auto dg = group();
  ServiceTestAccess::locked(*service_, [&]() DRAVO_REQUIRES(service_lock) {
    dg->set_flags(dg->flags() | dvapi::DGF_READONLY);
  });
  const std::string path = disk_path("dravo-vd-0-0");
  ASSERT_FALSE(path.empty());
  service_->handle_disk_added(path);
  EXPECT_TRUE(machine().disk_state("dravo-vd-0-0").read_only);
  EXPECT_TRUE(events().empty());
}

TEST_F(HotplugTest, AFirstArrivalCleansAndEnablesTheCacheOnce) {
  HotplugTestAccess::want_first_arrival(*service_, 0, 0);
  const std::string path = disk_path("dravo-vd-0-0");
  service_->handle_disk_added(path);
  EXPECT_EQ(HotplugTestAccess::first_arrival_wishes(*service_), 0u);
  const std::size_t lines = log_.lines().size();
  service_->handle_disk_added(path);
  EXPECT_EQ(log_.lines().size(), lines + 2);  // entry and exit lines only
}

TEST_F(HotplugTest, BeforeInitialisationOnlyTheFirstLine) {
  stop_service();
  service_ = std::make_shared<DravoService>(driver_, get_config(),
                                            ResourceUpdateNotifier::GetInstance(), 2);
  const std::size_t lines = log_.lines().size();
  service_->handle_disk_added(disk_path("scsi0"));
  service_->handle_disk_removed(disk_path("scsi0"));
  service_->HandleKernelEvent(KE_DRIVE_ADDED, pd_guid(0));
  service_->handle_nvme_subsys_added(pd_guid(0));
  EXPECT_EQ(log_.lines().size(), lines + 4);
  EXPECT_TRUE(log_.has("info dravo event 0 nqn nqn.test:pd0"));
}

// The service machine with a locked self-encrypting controller configured
// as PD5 under a key it refuses.
class RefusedKeyTest : public ServiceMachineTest {
 protected:
  const char* machine_text() const override { return text_.c_str(); }

  void SetUp() override {
    ServiceMachineTest::SetUp();
    store_raid5();
    auto config = get_config();
    ASSERT_EQ(config_add_pd(*config, kSedNqn, dvapi::PDT_NVME_PCI, 0, 5, 20000, 0, 0), 5);
    ASSERT_EQ(config_set_sed_key(*config, kSedNqn, 0, "wrong key"), 0);
    ASSERT_EQ(save_config(*config, nullptr), 0);
    singletons_.reset();
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
    start_service();
  }

  static constexpr const char* kSedNqn = "nqn.test:sed";
  const std::string text_ = [] {
    YAML::Node machine = YAML::Load(kServiceMachine);
    machine["nvme"]["controllers"].push_back(YAML::Load(
        R"({id: sed0, pci: "0000:28:00.0", slot: 8, serial: "SED0", nqn: "nqn.test:sed",
            opal: {ssc: opal2, base_comid: 0x07FE, password: "right key",
                   salt: 447261766f546563682d5345442d53616c742d31, iterations: 75000}})"));
    return YAML::Dump(machine);
  }();
};

// Steps: the start refuses the key and hands the controller back; its
// arrival under the operating system's driver does not bind it again.
TEST_F(RefusedKeyTest, ADriveWhoseKeyIsRefusedStaysWithTheOs) {
  const auto drive = ServiceTestAccess::drive(*service_, kSedNqn);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->state(), dvapi::PDS_MISSING);
  EXPECT_TRUE(log_.has("nqn.test:sed: SED unlock failed"));
  EXPECT_EQ(machine().owner("sed0"), sim::ControllerOwner::Inbox);
  service_->handle_nvme_subsys_added(kSedNqn);
  EXPECT_EQ(machine().owner("sed0"), sim::ControllerOwner::Inbox);
  EXPECT_EQ(drive->state(), dvapi::PDS_MISSING);
}

}  // namespace
}  // namespace core_test
