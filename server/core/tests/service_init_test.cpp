// Start-up of DravoService from a stored configuration on the simulated
// machine: what it builds, what a second call does, and what a failure at
// each stage leaves behind.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/sim/machine/machine.h"
#include "platform/sim/services/registry.h"
#include "server/core/tests/service_machine.h"
#include "server/base/state_names.h"
#include "server/base/tests/push_recorder.h"

namespace {

using service_test::kFree;
using service_test::kMembers;
using service_test::kSpare;
using service_test::nqn;
using Access = DravoServiceTestAccess;

// A stored configuration is started on the simulated machine, and the result is compared in
// several places: the service's maps, the storage driver's state, the log and the bytes of
// dravo.conf. The configuration has to be stored, and a fault arranged, before the service is
// built, since building it calls get_config(). The maps are reached through Access under
// HoldServiceLock. Access::pds_to_init takes that lock itself and therefore stays outside such
// blocks. The failure cases further down share one test body and differ in their table entry.
class ServiceInit : public service_test::ServiceMachineTest {};

// Steps: store RAID5 of four with two VDs (VD1 cached by VD0), a spare and a
// free drive; Initialize; check drives, group, VDs, pairs, file, copies,
// spares and page; a second Initialize changes nothing.
TEST_F(ServiceInit, StartsEveryDriveGroupAndVirtualDriveFromTheStoredFile) {
  store_raid5_configuration(/*stripe_cache=*/true);
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  EXPECT_TRUE(service.CheckServiceReady().ok());

  EXPECT_EQ(Access::pds_to_init(service), 0u) << "the first launch prepares the members";
  const sim::DriverState driver = sim::storage_driver()->state();
  ASSERT_EQ(driver.groups.size(), 1u);
  EXPECT_EQ(driver.groups[0].members.size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(driver.vds.size(), 2u) << "VDs start at the first kernel launch, which the kick awaits";

  // These references outlive the locked block, so the second Initialize can be shown to leave the
  // very same objects in the maps. Comparing shared_ptrs compares addresses, not contents.
  std::shared_ptr<DravoPhysicalDrive> member;
  std::shared_ptr<DravoDriveGroup> group;
  {
    HoldServiceLock hold(service);
    PhysicalDriveMap& drives = Access::drives(service);
    ASSERT_EQ(drives.size(), 6u);
    for (int i = 0; i < kMembers; ++i)
      EXPECT_EQ(drives.at(nqn(i))->state(), dvapi::PDS_ONLINE) << i;
    EXPECT_EQ(drives.at(nqn(kSpare))->state(), dvapi::PDS_UNCONFIGURED_GOOD);
    // The spare has the same state as the free drive; the flag and its place in the hotspare
    // manager tell them apart.
    EXPECT_NE(drives.at(nqn(kSpare))->flags() & dvapi::PDF_HOTSPARE, 0u);
    EXPECT_EQ(drives.at(nqn(kFree))->state(), dvapi::PDS_UNCONFIGURED_GOOD);

    DravoDriveGroup& dg = *Access::groups(service).at(0);
    ASSERT_EQ(dg.vds().size(), 2u);
    DravoVirtualDrive* vd0 = dg.find_vd(0);
    DravoVirtualDrive* vd1 = dg.find_vd(1);
    EXPECT_TRUE(vd0->started());
    EXPECT_EQ(vd1->attached_cache(), vd0);
    EXPECT_EQ(vd0->cached_vd(), vd1);
    // The map is keyed by the cached VD and yields the caching one, the reverse of the stored
    // record, where VD1 carries the key of VD0.
    EXPECT_EQ(Access::stripe_caches(service).at(stripe_cache_key(0, 1)), vd0);

    const dvapi::DravoConfig stored = stored_config();
    EXPECT_GT(stored.config_epoch(), stored_epoch_);
    // The start commits, which raises the epoch above the stored one. The members' copies are
    // checked against the epoch just read from the file, so a commit that reached the file but not
    // a drive fails here.
    for (int i = 0; i < kMembers; ++i)
      EXPECT_EQ(drives.at(nqn(i))->CheckMetadata(stored.config_epoch(), stored.uuid_high(),
                                                 stored.uuid_low()),
                0)
          << i;
    EXPECT_EQ(Access::hotspares(service).spare_pds().count(nqn(kSpare)), 1u);
    member = drives.at(nqn(0));
    group = Access::groups(service).at(0);
  }
  EXPECT_EQ(Access::page(service)->wanted_version, 1u);
  EXPECT_EQ(Access::page(service)->running_version, 1u);

  // The bytes are taken after the first start, because that start has rewritten the file itself.
  const std::string file = conf_bytes();
  EXPECT_EQ(service.Initialize(), -103);
  EXPECT_EQ(conf_bytes(), file);
  HoldServiceLock hold(service);
  EXPECT_EQ(Access::drives(service).size(), 6u);
  EXPECT_EQ(Access::drives(service).at(nqn(0)), member);
  EXPECT_EQ(Access::groups(service).at(0), group);
  EXPECT_EQ(sim::storage_driver()->state().groups.size(), 1u);
}

TEST_F(ServiceInit, AnEmptyConfigurationStarts) {
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  EXPECT_TRUE(service.CheckServiceReady().ok());
  HoldServiceLock hold(service);
  EXPECT_TRUE(Access::drives(service).empty());
  EXPECT_TRUE(Access::groups(service).empty());
}

// The drives the start brings up tell the service's own notifier of a change,
// not the process-wide one. The lock, held throughout, keeps the service's
// threads from publishing in between.
TEST_F(ServiceInit, TheDrivesItBringsUpTellTheServicesNotifier) {
  store_raid5_configuration();
  const auto notifier = std::make_shared<ResourceUpdateNotifier>();
  // Built by hand because make_service passes the process-wide notifier. A drive that told that
  // one instead would leave the recorder empty.
  service_ = std::make_unique<DravoService>(driver_, get_config(), notifier, 8);
  ASSERT_EQ(service_->Initialize(), 0);
  PushRecorder recorder;
  notifier->AddListener(&recorder);
  {
    HoldServiceLock hold(*service_);
    notifier->PushResourceChanges();  // drops what the start queued
    recorder.types.clear();
    (void)Access::drives(*service_).at(nqn(kFree))->update_state(0);
    notifier->PushResourceChanges();
  }
  // The recorder lives on this stack frame while service_ lives until TearDown, so it has to be
  // unregistered before the test returns.
  notifier->RemoveListener(&recorder);
  EXPECT_EQ(recorder.types, std::vector<int>{dvapi::DRAVO_PD});
}

// service_lock names every service's mutex alike, so a second live service
// would let the lock analysis pass code that holds the wrong one.
TEST_F(ServiceInit, InitializeWithASecondLiveServiceIsABugcheck) {
  // In this style the child process runs the test again from its beginning instead of continuing
  // from a fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_service();
  DravoService second(driver_, get_config(), ResourceUpdateNotifier::GetInstance(), 8);
  // A death test matches its pattern against the child's stderr, so the logger is switched there.
  // It happens inside the tested statement and so leaves the parent's logger alone.
  const auto initialize_logging_to_stderr = [&second] {
    spdlog::set_default_logger(spdlog::stderr_logger_mt("second_service"));
    return second.Initialize();
  };
  // An exit status may keep just its low eight bits: 999 & 0xff is 231.
  EXPECT_EXIT(initialize_logging_to_stderr(), ::testing::ExitedWithCode(999 & 0xff),
              "BUGCHECK FAILED: DravoService::Initialize : [0-9]+");
}

TEST_F(ServiceInit, AnUnpluggedMemberStartsMissingWithItsLedAskedFor) {
  store_raid5_configuration();
  // Unplugged after the configuration is stored, since storing it also writes a copy to this
  // member.
  machine().controller("nvme3")->set_present(false);
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  HoldServiceLock hold(service);
  EXPECT_EQ(Access::drives(service).at(nqn(3))->state(), dvapi::PDS_MISSING);
  const int pd_id = Access::drives(service).at(nqn(3))->pd_id();
  EXPECT_EQ(log_.count("info PD" + std::to_string(pd_id) +
                       " is missing during init, light missing LED"),
            1);
  const std::string missing_line = "to pattern " + led_pattern_name(dvapi::LP_MISSING);
  EXPECT_TRUE(log_.has(missing_line)) << missing_line;
  // RAID5 can run with one member missing, so the group is still created.
  EXPECT_EQ(sim::storage_driver()->state().groups.size(), 1u);
}

// Steps: hold the driver's internal reads; Initialize on a thread; two drives'
// metadata reads wait at the same time; release; the start completes.
TEST_F(ServiceInit, ReadsTheDrivesMetadataSideBySide) {
  constexpr const char* kInternalIo = "IOCTL_PCI_INTERNAL_IO";
  store_raid5_configuration();
  DravoService& service = make_service();
  // Held before the thread starts; otherwise the first reads could slip through uncounted.
  sim::storage_driver()->hold(kInternalIo);
  int rc = 1;
  std::thread start([&service, &rc] { rc = service.Initialize(); });
  // If the reads came one after another, the count would stay at 1 for good. The deadline turns
  // that into a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim::storage_driver()->held(kInternalIo) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t waiting = sim::storage_driver()->held(kInternalIo);
  // Release has to come before join, as Initialize cannot return while its reads are held. The
  // count is sampled earlier because releasing clears the waiters.
  sim::storage_driver()->release(kInternalIo);
  start.join();
  EXPECT_GE(waiting, 2u) << "one drive's read waited for another's";
  EXPECT_EQ(rc, 0);
}

// One row of the failure table. name becomes the suffix of the test's name, so it must be unique
// and made of letters, digits or underscores. stored_group says whether the RAID5 configuration is
// written before arrange runs. log_line is given without its "error " prefix, and a null one skips
// the log check.
struct FailureCase {
  const char* name;
  bool stored_group;
  std::function<void(service_test::ServiceMachineTest&)> arrange;
  int code;
  const char* log_line;  // nullptr: nothing logged at error level by Initialize
  const char* refusal;
};

constexpr const char* kNotActivated = "Service not activated";

void set_hw_sch_mode(std::uint32_t mode) {
  sim::RegistryValue value{plat::REG_DWORD, std::vector<std::uint8_t>(4)};
  std::memcpy(value.data.data(), &mode, 4);
  ASSERT_EQ(sim::Registry::instance().set_value(
                R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)", "HwSchMode", value),
            0);
}

YAML::Node gpu_with_model(const char* model) {
  YAML::Node section = YAML::Clone(hw_test::default_gpu_section());
  // Copies of a yaml-cpp node share their data, so without the clone this assignment could reach
  // the default section too.
  section["driver_model"] = model;
  return section;
}

// Rewrites the stored file with group 0's record edited.
void rewrite_stored_group(const std::function<void(dvapi::DriveGroupConfig&)>& edit) {
  // Reads the file rather than get_config(), so that the configuration is first loaded after the
  // edit. The members' copies and the epoch stay as they were. The operator[] below would create
  // an empty group 0 if none were stored, so cases using this need stored_group.
  dvapi::DravoConfig config = service_test::ServiceMachineTest::stored_config();
  edit((*config.mutable_dg_map())[0]);
  std::ofstream(service_test::ServiceMachineTest::conf_file(), std::ios::binary | std::ios::trunc)
      << config.SerializeAsString();
}

class ServiceInitFailure : public service_test::ServiceMachineTest,
                           public ::testing::WithParamInterface<FailureCase> {};

// Steps: arrange the fault; Initialize fails with its code and line; the
// frame refuses; nothing stays built, mapped or committed.
TEST_P(ServiceInitFailure, LeavesNothingLiveAndTheFileUnchanged) {
  const FailureCase& c = GetParam();
  if (c.stored_group) store_raid5_configuration();
  c.arrange(*this);
  DravoService& service = make_service();
  // Taken after arrange, so a record edited on purpose counts as the unchanged state. A missing
  // file reads as an empty string.
  const std::string file = conf_bytes();

  EXPECT_EQ(service.Initialize(), c.code);
  if (c.log_line) {
    EXPECT_EQ(log_.count(std::string("error ") + c.log_line), 1) << c.log_line;
  }
  const grpc::Status refusal = service.CheckServiceReady();
  EXPECT_EQ(refusal.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refusal.error_message(), c.refusal);
  EXPECT_FALSE(service.initialized());
  EXPECT_TRUE(Access::gpu_objects_released(service));
  EXPECT_EQ(Access::pds_to_init(service), 0u);
  {
    HoldServiceLock hold(service);
    EXPECT_TRUE(Access::drives(service).empty());
    EXPECT_TRUE(Access::groups(service).empty());
  }
  EXPECT_TRUE(sim::storage_driver()->state().groups.empty());
  // The log also holds the drives made while storing the configuration, and those were destroyed
  // before the service existed. The totals therefore differ exactly when a drive object of the
  // failed start is still alive.
  EXPECT_EQ(drive_lines(" destroyed: guid"), drive_lines(" created: guid"));
  EXPECT_EQ(conf_bytes(), file);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceInit, ServiceInitFailure,
    ::testing::Values(
        FailureCase{"EventLogUnusable", false,
                    [](auto&) {
                      const auto db = plat::host_path(get_event_db_path());
                      std::filesystem::remove(db);
                      std::filesystem::create_directories(db);  // a folder cannot be opened
                    },
                    -22, "Failed to initialize event DB", kNotActivated},
        FailureCase{"WddmGpu", true,
                    [](auto&) { ASSERT_EQ(sim::gpu().reset(gpu_with_model("WDDM")), 0); }, -22,
                    nullptr,
                    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot "
                    "system to active service."},
        FailureCase{"SchedulingNotTwo", true,
                    [](auto&) {
                      // Only tcc is switched off and hags keeps its default, so the refusal names
                      // scheduling and not the MCDM switch.
                      ServiceInitFailure::use_server_settings({.tcc = false});
                      set_hw_sch_mode(1);
                    },
                    -22, nullptr,
                    "Service not activated\r\nDue to enable hardware-accelerated GPU "
                    "scheduling, Please reboot system to active service."},
        FailureCase{"NoGpu", true,
                    [](auto&) {
                      // With both switches off, neither reboot refusal is expected, and the start
                      // gets as far as looking for the GPU.
                      ServiceInitFailure::use_server_settings({.tcc = false, .hags = false});
                      ASSERT_EQ(sim::gpu().reset(YAML::Node()), 0);
                    },
                    -22, "Failed to get GPU device", kNotActivated},
        FailureCase{"DmaPoolRefused", true,
                    [](auto&) {
                      sim::storage_driver()->knobs().failures().fail_nth(
                          "IOCTL_DMA_POOL_GET", 1, plat::ERROR_GEN_FAILURE);
                    },
                    -12, "Failed to setup host DMA memory", kNotActivated},
        FailureCase{"MemberWithoutDrive", true,
                    [](auto&) {
                      rewrite_stored_group([](dvapi::DriveGroupConfig& dg) {
                        (*dg.mutable_physical_drives_map())[2] = "nqn.test:gone";
                      });
                    },
                    -5, "Device not found: guid = nqn.test:gone", kNotActivated},
        FailureCase{"MemberIndexBeyondTheList", true,
                    [](auto&) {
                      rewrite_stored_group([](dvapi::DriveGroupConfig& dg) {
                        // Indexes 0, 1, 2, 3 become 0, 1, 2, 9: still four members, but one index
                        // lies past the end. The entry is copied before the erase because at(3)
                        // needs it present.
                        auto& members = *dg.mutable_physical_drives_map();
                        members[9] = members.at(3);
                        members.erase(3);
                      });
                    },
                    -5, "Invalid member index 9 of DG0", kNotActivated},
        FailureCase{"VdIdsWithAGap", true,
                    [](auto&) {
                      rewrite_stored_group([](dvapi::DriveGroupConfig& dg) {
                        // VD ids 0 and 1 become 0 and 5. The record itself is unchanged, so the
                        // gap in the ids is what gets refused.
                        auto& vds = *dg.mutable_virtual_drives_map();
                        vds[5] = vds.at(1);
                        vds.erase(1);
                      });
                    },
                    -5, "Invalid VD records of DG0", kNotActivated},
        FailureCase{"DgCreateRefused", true,
                    [](auto&) {
                      // DG0 is the one stored group, so the first create request is its own.
                      sim::storage_driver()->knobs().failures().fail_nth(
                          "IOCTL_DG_CREATE", 1, plat::ERROR_GEN_FAILURE);
                    },
                    -5, "Failed to create DG0: -5", kNotActivated}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
