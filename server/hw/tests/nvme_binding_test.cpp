/*
 * Moves NVMe controllers between the inbox driver and the storage driver on the simulated machine.
 * A test names a controller by NQN or path, switches it, and checks the owner the machine reports,
 * the log of system commands and the queue of device events. Failures are injected by the name of
 * the system call, and the captured log shows which branch was taken. The sweep tests at the end
 * start with three bound controllers and pass in the identities that are to stay bound.
 */
#include "server/hw/nvme/nvme_binding.h"

#include <gtest/gtest.h>

#include "platform/sim/device_events.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/sys/text_convert.h"
#include "server/hw/tests/hw_machine.h"
#include "server/hw/tests/log_capture.h"

namespace hw_test {
namespace {

using sim::ControllerOwner;

// What one switch runs, compared as a whole vector, so order counts as well as content. A bind
// followed by an unbind logs the list twice, 2 * 4 = 8 entries.
const std::vector<std::string> kSwitchCommands = {
    "diskperf.exe -N >nul 2>&1",
    "taskkill /F /IM taskmgr* >nul 2>&1",
    "taskkill /F /IM wmiapsrv* >nul 2>&1",
    "diskperf.exe -Y >nul 2>&1",
};

class NvmeBinding : public HwMachineTest {
 protected:
  ControllerOwner owner(const std::string& id) { return machine().owner(id); }

  // A zero wait turns this into a poll: an empty result means no event is queued now, which lets a
  // test prove that nothing further happened.
  std::optional<sim::DeviceEvent> next_event() {
    return sim::next_device_event(std::chrono::milliseconds(0));
  }

  // set_nvme_driver takes a UTF-16 path, while the calls that work by NQN use UTF-8 strings.
  std::u16string wide_controller_path(const std::string& id) {
    return to_wide_string(controller_path(id), CP_UTF8);
  }
};

// Binding takes the controller's disk away and gives the controller to the
// storage driver; unbinding gives both back. Each switch runs between the
// system commands and queues the disk event the server will receive.
TEST_F(NvmeBinding, BindAndUnbindRoundTrip) {
  // Read while the disk is still there. The removal and the later arrival must both name this same
  // path.
  const std::string disk = disk_path("nvme0");
  ASSERT_EQ(bind_nqn("nqn.test:ctrl0"), 0);
  EXPECT_EQ(owner("nvme0"), ControllerOwner::Dravo);
  EXPECT_EQ(machine().command_log(), kSwitchCommands);
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, sim::DeviceEvent::Kind::DiskRemoval);
  EXPECT_EQ(event->device_path, disk);
  std::string path;
  // The last argument asks for controllers under the storage driver, so this lookup can succeed
  // only once the switch has happened.
  EXPECT_EQ(get_devpath_by_nqn("nqn.test:ctrl0", path, true), 0);
  EXPECT_EQ(path, controller_path("nvme0"));

  ASSERT_EQ(unbind_nqn("nqn.test:ctrl0"), 0);
  EXPECT_EQ(owner("nvme0"), ControllerOwner::Inbox);
  EXPECT_EQ(machine().command_log().size(), 2 * kSwitchCommands.size());
  event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, sim::DeviceEvent::Kind::DiskArrival);
  EXPECT_EQ(event->device_path, disk);
  // Both events have been taken by now; another one would mean that a switch queued more than its
  // single disk event.
  EXPECT_FALSE(next_event());
}

// nvme2 starts under the storage driver. The bind still fills in its path and returns 0, and the
// empty command log shows that it stopped before any switching.
TEST_F(NvmeBinding, BindingABoundControllerIsDoneAlready) {
  LogCapture log;
  std::string path;
  EXPECT_EQ(bind_nqn("nqn.test:ctrl2", &path), 0);
  EXPECT_EQ(path, controller_path("nvme2"));
  EXPECT_TRUE(log.has("debug nqn nqn.test:ctrl2 binded to dravo"));
  EXPECT_TRUE(machine().command_log().empty());
  EXPECT_EQ(owner("nvme2"), ControllerOwner::Dravo);
}

// Asking a device for the owner it already has installs nothing.
TEST_F(NvmeBinding, SwitchToTheCurrentOwnerInstallsNothing) {
  // Installation is set to fail from its first call, so the two zero returns below prove that
  // neither switch got as far as installing.
  machine().faults().fail_nth("DiInstallDevice", 1, plat::ERROR_GEN_FAILURE, 10);
  LogCapture log;
  EXPECT_EQ(set_nvme_driver(wide_controller_path("nvme2"), true), 0);
  EXPECT_EQ(set_nvme_driver(wide_controller_path("nvme0"), false), 0);
  EXPECT_EQ(owner("nvme2"), ControllerOwner::Dravo);
  EXPECT_EQ(owner("nvme0"), ControllerOwner::Inbox);
  EXPECT_TRUE(log.has("debug Driver already binded"));
  EXPECT_TRUE(log.has("debug Setting driver done"));
  EXPECT_FALSE(next_event());
}

// A listed path is switched while its controller reports the NQN; one that
// names another controller, or none, gives way to the lookup.
TEST_F(NvmeBinding, ListedPathIsTakenOnlyForItsOwnController) {
  // The second row lists the path of nvme3 for the NQN of nvme1, so the NQN check has to reject a
  // path that opens well. The third lists a path that does not open, for a controller that is
  // already bound.
  const struct {
    const char* nqn;
    const char* listed;  // controller id, or "" for a path that opens nothing
    const char* bound;
  } cases[] = {
      {"nqn.test:ctrl0", "nvme0", "nvme0"},
      {"nqn.test:ctrl1", "nvme3", "nvme1"},
      {"nqn.test:ctrl2", "", "nvme2"},
  };
  for (const auto& c : cases) {
    const std::string listed = *c.listed ? controller_path(c.listed) : "\\\\?\\pci#ven_none#0";
    std::string path;
    EXPECT_EQ(bind_nqn(c.nqn, &path, listed), 0) << c.nqn;
    EXPECT_EQ(path, controller_path(c.bound)) << c.nqn;
    EXPECT_EQ(owner(c.bound), ControllerOwner::Dravo) << c.nqn;
  }
  // Its path was listed for nvme1. Staying with the inbox driver shows that the path was rejected
  // before the switch, not after it.
  EXPECT_EQ(owner("nvme3"), ControllerOwner::Inbox);
}

// The result -2 stands for a controller that was not found, unlike the -22 of a switch that
// failed. It comes from the lookup, ahead of the first system command, so the log stays empty.
TEST_F(NvmeBinding, UnknownNqnRunsNoSystemCommand) {
  LogCapture log;
  EXPECT_EQ(bind_nqn("nqn.test:nobody"), -2);
  EXPECT_EQ(unbind_nqn("nqn.test:nobody"), -2);
  EXPECT_TRUE(log.has("error Failed to get devpath of nqn nqn.test:nobody"));
  // An inbox controller is no storage-driver controller to unbind, and one of
  // another maker's driver is found by neither lookup.
  EXPECT_EQ(unbind_nqn("nqn.test:ctrl0"), -2);
  EXPECT_EQ(bind_nqn("nqn.test:other"), -2);
  EXPECT_TRUE(machine().command_log().empty());
  EXPECT_EQ(owner("nvme4"), ControllerOwner::Other);
}

TEST_F(NvmeBinding, SwitchThatNeedsARebootSucceeds) {
  // The need for a reboot is only logged: the bind still returns 0 and the owner has already
  // changed.
  machine().set_install_needs_reboot(true);
  LogCapture log;
  EXPECT_EQ(bind_nqn("nqn.test:ctrl1"), 0);
  EXPECT_EQ(owner("nvme1"), ControllerOwner::Dravo);
  EXPECT_TRUE(log.has("info Please reboot to finish!!!"));
}

// A failed installation still switches the disk counters on again.
TEST_F(NvmeBinding, FailedInstallationIsReportedAndCleanedUp) {
  // ERROR_GEN_FAILURE is 31, the number that ends the first error line expected below.
  machine().faults().fail_nth("DiInstallDevice", 1, plat::ERROR_GEN_FAILURE);
  LogCapture log;
  EXPECT_EQ(bind_nqn("nqn.test:ctrl0"), -22);
  EXPECT_EQ(owner("nvme0"), ControllerOwner::Inbox);
  EXPECT_EQ(machine().command_log(), kSwitchCommands);
  EXPECT_TRUE(log.has("error DiInstallDevice failed: 31"));
  EXPECT_TRUE(log.has("debug Setting driver failed"));
  EXPECT_TRUE(log.has("error bind nqn.test:ctrl0 failed"));

  // Failing earlier, while the driver list is built, gives the same -22. A path that opens no
  // device gives -2 instead.
  machine().faults().fail_nth("SetupDiBuildDriverInfoList", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(set_nvme_driver(wide_controller_path("nvme0"), true), -22);
  EXPECT_EQ(set_nvme_driver(u"\\\\?\\pci#ven_none#0", true), -2);
}

// Replaces the machine text with a single controller whose only compatible driver is the inbox
// one, so the search for the storage driver comes up empty without any injected failure.
class ControllerWithoutOurDriver : public NvmeBinding {
  const char* machine_text() const override {
    return R"(
nvme:
  defaults: {size: 16MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:ctrl0", compat_drivers: [inbox]}
)";
  }
};

// Nothing to install is no success: the controller did not move.
TEST_F(ControllerWithoutOurDriver, BindFails) {
  EXPECT_EQ(bind_nqn("nqn.test:ctrl0"), -22);
  EXPECT_EQ(owner("nvme0"), ControllerOwner::Inbox);
}

TEST_F(NvmeBinding, UnbindControllerByPath) {
  LogCapture log;
  // The caller supplies the path here; the NQN turns up in the log line.
  EXPECT_EQ(unbind_controller_driver("nqn.test:ctrl2", controller_path("nvme2")), 0);
  EXPECT_EQ(owner("nvme2"), ControllerOwner::Inbox);
  EXPECT_TRUE(log.has("debug unbind nqn.test:ctrl2 done"));
  EXPECT_EQ(machine().command_log(), kSwitchCommands);
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, sim::DeviceEvent::Kind::DiskArrival);
  EXPECT_EQ(event->device_path, disk_path("nvme2"));
}

// Adds nvme0 and nvme1 to the already bound nvme2. The owners are set on the machine directly, not
// through bind_nqn, so the command log is still empty when the sweep starts. The base SetUp has to
// run first, because it provides the machine.
class UnconfiguredSweep : public NvmeBinding {
 protected:
  void SetUp() override {
    NvmeBinding::SetUp();
    ASSERT_EQ(machine().set_owner("nvme0", ControllerOwner::Dravo), 0);
    ASSERT_EQ(machine().set_owner("nvme1", ControllerOwner::Dravo), 0);
  }
};

// Of the three bound controllers only nvme1 is named, so nvme0 and nvme2 go back to the inbox
// driver. nvme4 belongs to another driver and is not the sweep's to touch.
TEST_F(UnconfiguredSweep, GivesBackWhatTheConfigurationDoesNotName) {
  // Identities that are no NQN of a bound controller keep nothing.
  EXPECT_EQ(unbind_unconfigured_controllers({"nqn.test:ctrl1", "naa.5000C500A0B1C201", "nqn.test:gone"}), 0);
  EXPECT_EQ(owner("nvme0"), ControllerOwner::Inbox);
  EXPECT_EQ(owner("nvme1"), ControllerOwner::Dravo);
  EXPECT_EQ(owner("nvme2"), ControllerOwner::Inbox);
  EXPECT_EQ(owner("nvme4"), ControllerOwner::Other);
  EXPECT_TRUE(machine().command_log().empty());  // the start-up sweep runs no system command
}

// An empty list means that nothing is configured, not that the sweep is to be skipped.
TEST_F(UnconfiguredSweep, EmptyListGivesEveryControllerBack) {
  EXPECT_EQ(unbind_unconfigured_controllers({}), 0);
  std::set<std::string> bound;
  dravo_os_nvme_list(bound, true);
  EXPECT_TRUE(bound.empty());
}

// The names are given out of controller order, so the match cannot depend on position.
TEST_F(UnconfiguredSweep, ListNamingEveryBoundControllerChangesNothing) {
  EXPECT_EQ(unbind_unconfigured_controllers({"nqn.test:ctrl2", "nqn.test:ctrl0", "nqn.test:ctrl1"}), 0);
  for (const char* id : {"nvme0", "nvme1", "nvme2"}) EXPECT_EQ(owner(id), ControllerOwner::Dravo) << id;
}

}  // namespace
}  // namespace hw_test
