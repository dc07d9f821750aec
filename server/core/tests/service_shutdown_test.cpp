// Orderly shutdown of DravoService, its refusals, and a restart over the
// configuration it left.
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/kernel_event.h"
#include "server/core/tests/service_machine.h"
#include "server/gpu/abi/ipc_handshake.h"

namespace {

using service_test::nqn;
using Access = DravoServiceTestAccess;

// Runs DravoService on the simulated machine through start, stop and restart, and compares three
// views before and after: the service's own maps, the simulated storage driver's state and the
// bytes of the stored configuration. The record is stored before the service is made, because
// Initialize builds the drives and the group from it. The drive and group maps are read under
// HoldServiceLock, in scopes that end before Shutdown is called. Where a test goes round a loop or
// restarts, service_ is destroyed before the next service is made.
class ServiceShutdown : public service_test::ServiceMachineTest {
 protected:
  // Uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns
  // a reference. A failed start is therefore recorded while the calling test carries on with the
  // service.
  DravoService& started_service() {
    store_raid5_configuration();
    DravoService& service = make_service();
    EXPECT_EQ(service.Initialize(), 0);
    return service;
  }
};

TEST_F(ServiceShutdown, StopsTheGroupsSavesAndReleasesEveryDrive) {
  DravoService& service = started_service();
  const std::uint64_t epoch = stored_config().config_epoch();
  // Weak pointers watch the drives without keeping them alive. Once Shutdown has run, expired() on
  // each proves that no owner is left, which an empty drive map alone would not show.
  std::vector<std::weak_ptr<DravoPhysicalDrive>> drives;
  {
    HoldServiceLock hold(service);
    for (auto& [guid, drive] : Access::drives(service)) drives.push_back(drive);
  }
  EXPECT_TRUE(service.CanStop());
  // Proves the driver holds the group before the stop, so that the empty list afterwards means a
  // removal and not a group that was never created.
  ASSERT_EQ(sim::storage_driver()->state().groups.size(), 1u);
  ASSERT_TRUE(service.Shutdown());

  EXPECT_TRUE(sim::storage_driver()->state().groups.empty());
  for (const auto& drive : drives) EXPECT_TRUE(drive.expired()) << "every drive torn down";
  const dvapi::DravoConfig stored = stored_config();
  // A larger epoch than the one noted after the start shows that the stop saved the configuration.
  // The clear dirty bit below belongs to that save.
  EXPECT_GT(stored.config_epoch(), epoch);
  EXPECT_EQ(stored.dg_map().at(0).flags() & dvapi::DGF_DIRTY, 0u);
  {
    HoldServiceLock hold(service);
    EXPECT_TRUE(Access::drives(service).empty());
    EXPECT_TRUE(Access::groups(service).empty());
  }
  EXPECT_TRUE(Access::gpu_objects_released(service));
  EXPECT_FALSE(service.initialized());
  EXPECT_EQ(service.CheckServiceReady().error_message(), "Service not activated");

  // Both baselines are taken after the readiness check above, so a log line or file change seen
  // later can come only from the second Shutdown.
  const std::size_t lines = log_.lines().size();
  const std::string file = conf_bytes();
  EXPECT_TRUE(service.Shutdown());
  EXPECT_EQ(log_.lines().size(), lines) << "the second call returns at once";
  EXPECT_EQ(conf_bytes(), file);
  EXPECT_TRUE(service.CanStop());
}

// The pairs point into the groups' VDs, which the stop destroys.
TEST_F(ServiceShutdown, ForgetsTheStripeCachePairsWithTheGroups) {
  store_raid5_configuration(/*stripe_cache=*/true);
  DravoService& service = make_service();
  ASSERT_EQ(service.Initialize(), 0);
  {
    HoldServiceLock hold(service);
    // One pair must exist before the stop, or the empty maps checked afterwards would prove
    // nothing.
    ASSERT_EQ(Access::stripe_caches(service).size(), 1u);
  }
  ASSERT_TRUE(service.Shutdown());
  HoldServiceLock hold(service);
  EXPECT_TRUE(Access::stripe_caches(service).empty());
  EXPECT_TRUE(Access::stripe_cache_users(service).empty());
}

// The counterpart of the clean stop: in both cases Shutdown still returns true, but the stored
// record of group 0 has to keep DGF_DIRTY.
TEST_F(ServiceShutdown, KeepsTheDirtyFlagUnlessTheGroupStoppedCleanAndConsistent) {
  const char* cases[] = {"inconsistent", "destroy refused"};
  // Each name is copied into a std::string so that the comparison below is of text and not of
  // pointers.
  for (const std::string c : cases) {
    SCOPED_TRACE(c);
    DravoService& service = started_service();
    if (c == "inconsistent") {
      // The lock lasts only for this branch and is free again when Shutdown is called.
      HoldServiceLock hold(service);
      DravoDriveGroup& dg = *Access::groups(service).at(0);
      dg.set_flags(dg.flags() | dvapi::DGF_INCONSISTENT);
    } else {
      // Armed after the start, so the first destroy command it meets is the one sent by Shutdown.
      sim::storage_driver()->knobs().failures().fail_nth("IOCTL_DG_DESTROY", 1,
                                                         plat::ERROR_GEN_FAILURE);
    }
    ASSERT_TRUE(service.Shutdown());
    EXPECT_NE(stored_config().dg_map().at(0).flags() & dvapi::DGF_DIRTY, 0u);
    // Destroys this pass's service before the next pass makes its own. The reference named service
    // dangles from here on, so this has to stay the last statement of the loop.
    service_.reset();
  }
}

// Steps: for each of the two GPU words, raise it; CanStop and Shutdown
// refuse with the warning and change nothing; lowered again, the stop works.
TEST_F(ServiceShutdown, RefusesWhileTheGpuReportsAnError) {
  // Each pass raises one word and leaves the other alone, which shows that either is enough to
  // refuse the stop.
  for (const bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "gpu_halted" : "gpu_error");
    DravoService& service = started_service();
    // The reference points into the page the service works with. Its last use has to come before
    // the successful Shutdown, which releases the GPU objects.
    IPCPage& page = *Access::page(service);
    if (halted)
      ipc_store(page.gpu_halted, std::uint8_t{1});
    else
      ipc_store(page.gpu_error, 7);
    const std::string file = conf_bytes();
    // The log serves both passes, so the check is on the difference: one warning from CanStop and
    // one from Shutdown make two per pass.
    const int warnings = log_.count("warning GPU Asserted: Force shutdown required.");

    EXPECT_FALSE(service.CanStop());
    EXPECT_FALSE(service.Shutdown());
    EXPECT_EQ(log_.count("warning GPU Asserted: Force shutdown required."), warnings + 2);
    EXPECT_TRUE(service.initialized());
    {
      // The full counts, one group and six drives, show that the refusal comes before any teardown
      // and not halfway through it.
      HoldServiceLock hold(service);
      EXPECT_EQ(Access::groups(service).size(), 1u);
      EXPECT_EQ(Access::drives(service).size(), 6u);
    }
    EXPECT_EQ(sim::storage_driver()->state().groups.size(), 1u);
    EXPECT_EQ(conf_bytes(), file);

    ipc_store(page.gpu_halted, std::uint8_t{0});
    ipc_store(page.gpu_error, 0);
    EXPECT_TRUE(service.Shutdown());
    service_.reset();
  }
}

// With no Initialize there is nothing to tear down: both calls agree to the stop, and the driver
// has been given no slot.
TEST_F(ServiceShutdown, AnUninitialisedServiceMayStop) {
  DravoService& service = make_service();
  EXPECT_TRUE(service.CanStop());
  EXPECT_TRUE(service.Shutdown());
  EXPECT_TRUE(sim::storage_driver()->state().slots.empty());
}

// After the stop the steps are gone: the drive operations, whose steps check
// readiness themselves, answer the readiness refusal, a device event is logged and left, a kick does
// nothing, and nothing is written.
TEST_F(ServiceShutdown, AStoppedServiceRefusesStepsAndLeavesDeviceEvents) {
  DravoService& service = started_service();
  ASSERT_TRUE(service.Shutdown());
  // The file's bytes and the slot count are noted after the stop. The same values at the end mean
  // that no refused operation or event saved the configuration or added a drive.
  const std::string file = conf_bytes();
  const std::size_t slots = sim::storage_driver()->state().slots.size();

  dvapi::PhysicalDriveCreateParameter creation;
  creation.add_nvme_devs(nqn(4));
  dvapi::PhysicalDriveCreateReply created;
  dvapi::PhysicalDriveDeleteParameter deletion;
  deletion.add_pd_ids(0);
  dvapi::PhysicalDriveDeleteReply deleted;
  dvapi::PhysicalDriveReplaceRequest replacement;
  replacement.set_old_pd_id(0);
  replacement.set_new_dev(nqn(4));
  dvapi::PhysicalDriveReplaceReply replaced;
  dvapi::PhysicalDriveEditRequest pd_edit;
  pd_edit.set_pd_id(0);
  pd_edit.set_attr("locating");
  pd_edit.set_val("start");
  dvapi::PhysicalDriveEditReply pd_edited;
  // The braced list is built in full first, so all four operations have run, left to right, before
  // the first status is checked.
  for (const grpc::Status& status :
       {service.PDCreate(creation, created), service.DeletePD(deletion, deleted),
        service.PDReplace(replacement, replaced), service.PhysicalDriveEdit(pd_edit, pd_edited)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
  }

  service.handle_disk_added("\\\\?\\scsi#disk&ven_dravo&prod_virtual_drive#0");
  service.handle_disk_removed("\\\\?\\scsi#disk&ven_dravo&prod_virtual_drive#0");
  service.handle_nvme_subsys_added(nqn(0) + " \r\n");
  service.HandleKernelEvent(KE_DRIVE_ADDED, nqn(0) + " ");
  EXPECT_TRUE(log_.has("dravo event 0 nqn " + nqn(0))) << "logged, trimmed, before the gate";
  {
    HoldServiceLock hold(service);
    service.KickGpuThread(false);
  }
  EXPECT_EQ(conf_bytes(), file);
  EXPECT_EQ(sim::storage_driver()->state().slots.size(), slots);
}

// What a drive, group or VD is across a restart.
using DriveFacts = std::map<std::string, std::tuple<int, int, std::uint64_t, std::uint32_t>>;
// Copies plain values under the lock, so the result can outlive the service. Keying by GUID makes
// two results comparable whatever order the drives were found in.
DriveFacts drive_facts(DravoService& service) {
  HoldServiceLock hold(service);
  DriveFacts facts;
  for (auto& [guid, pd] : Access::drives(service))
    facts[guid] = {pd->pd_id(), pd->state(), pd->uuid(), pd->flags()};
  return facts;
}
// Gives one flat list, each group's UUID followed by those of its VDs: one group with one VD gives
// two entries. Comparing two lists therefore checks the order as well as the values.
std::vector<std::uint64_t> group_uuids(DravoService& service) {
  HoldServiceLock hold(service);
  std::vector<std::uint64_t> uuids;
  for (auto& [dg_id, dg] : Access::groups(service)) {
    uuids.push_back(dg->uuid());
    for (auto& [vd_id, vd] : dg->vds()) uuids.push_back(vd.uuid());
  }
  return uuids;
}
// Needs group 0 to exist, so it is called only on a service that has started over the stored
// group.
int group_state(DravoService& service) {
  HoldServiceLock hold(service);
  return Access::groups(service).at(0)->state();
}

// Steps: start, note every object, shut down; a new service over the file
// (a fresh process's singletons) starts with the same drives, group and VDs.
TEST_F(ServiceShutdown, ANewServiceStartsAgainFromWhatShutdownLeft) {
  DravoService& first = started_service();
  const DriveFacts drives = drive_facts(first);
  const std::vector<std::uint64_t> uuids = group_uuids(first);
  const int state = group_state(first);
  ASSERT_TRUE(first.Shutdown());
  // The old service goes before the singletons are renewed, so its destructor still runs with the
  // ones it was using. The reference first is invalid after this line.
  service_.reset();
  restart_process_singletons();

  DravoService& second = make_service();
  ASSERT_EQ(second.Initialize(), 0);
  // Equal UUIDs show that the objects were loaded from the record and not created anew with fresh
  // identities.
  EXPECT_EQ(drive_facts(second), drives);
  EXPECT_EQ(group_uuids(second), uuids);
  EXPECT_EQ(group_state(second), state);
  // Exactly one group in the driver means that the first service's group was removed and the
  // second start did not add a duplicate.
  EXPECT_EQ(sim::storage_driver()->state().groups.size(), 1u);
}

}  // namespace
