// Device changes another process writes to the machine: this process takes
// each over once, in the order written, and never again what it made itself.
#include <cstdlib>
#include <fstream>

#include "platform/sim/control/control_commands.h"
#include "platform/sim/driver/tests/driver_fixture.h"

namespace sim::driver_test {
namespace {

using Events = std::vector<std::string>;

class SharedChanges : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    const auto file = root_ / "machine.yaml";
    std::ofstream(file) << kDriverMachine;
    ::setenv("DRAVO_SIM_MACHINE", file.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DRAVO_SIM_MACHINE");
    DriverTest::TearDown();
  }

  static void peer(const std::string& steps) {
    ASSERT_EQ(std::system((std::string(SIM_PEER) + " change " + steps).c_str()), 0) << steps;
  }

  // The queued events as "<kind> <nqn or disk>", oldest first.
  Events taken() {
    Events out;
    while (auto e = next_device_event(std::chrono::milliseconds(0))) {
      if (e->kind == DeviceEvent::Kind::DriverCustom)
        out.push_back("driver " + std::to_string(e->custom_kind) + " " + e->nqn);
      else
        out.push_back(std::string(e->kind == DeviceEvent::Kind::DiskArrival ? "arrival " : "removal ") +
                      disk_id(e->device_path));
    }
    return out;
  }

  std::string disk_id(const std::string& path) {
    for (const auto& d : machine().disks())
      if (d->interface_path() == path) return d->id();
    return "?" + path;
  }
};

TEST_F(SharedChanges, AnotherProcesssChangesArriveOnceInTheOrderWritten) {
  slot_of("nqn.test:drv0");
  peer("pull:nvme0 plug:nvme0 disk-out:scsi0 disk-in:scsi0 pull:nvme2");
  EXPECT_EQ(taken(), Events{});  // nothing before the follower looks
  follow_shared_changes(false);
  EXPECT_EQ(taken(), (Events{"driver 1 nqn.test:drv0", "driver 0 nqn.test:drv0", "removal scsi0",
                             "arrival scsi0", "removal nvme2"}));
  EXPECT_TRUE(driver_->state().slots.empty());  // the pull took the slot
  EXPECT_TRUE(machine().controller("nvme0")->present());
  EXPECT_FALSE(machine().controller("nvme2")->present());

  follow_shared_changes(false);
  EXPECT_EQ(taken(), Events{});
  ASSERT_EQ(machine().set_controller_present("nvme1", false), 0);
  follow_shared_changes(false);
  EXPECT_EQ(taken(), Events{"driver 1 nqn.test:drv1"});  // made here: posted once, not taken over
}

TEST_F(SharedChanges, FromNowSkipsWhatWasWrittenBefore) {
  peer("pull:nvme0");
  follow_shared_changes(true);
  peer("pull:nvme1");
  follow_shared_changes(false);
  EXPECT_EQ(taken(), Events{"driver 1 nqn.test:drv1"});
  EXPECT_TRUE(machine().controller("nvme0")->present());
}

// A pulled controller returns under the driver it had, or with `inbox` as a new
// device of the operating system, whose namespace arrives as a disk; made here
// (the control command) or by another process, the events are the same.
TEST_F(SharedChanges, APulledControllerReturnsUnderItsDriverOrTheInboxOne) {
  struct Case {
    const char* peer_steps;  // another process's, else this process's command
    std::vector<std::string> plug;
    Events events;
    ControllerOwner owner;
  } cases[] = {
      {"pull:nvme0 plug:nvme0", {}, {"driver 1 nqn.test:drv0", "driver 0 nqn.test:drv0"}, ControllerOwner::Dravo},
      {"pull:nvme0 plug-inbox:nvme0", {}, {"driver 1 nqn.test:drv0", "arrival nvme0"}, ControllerOwner::Inbox},
      {nullptr, {"plug", "nvme0"}, {"driver 1 nqn.test:drv0", "driver 0 nqn.test:drv0"}, ControllerOwner::Dravo},
      {nullptr, {"plug", "nvme0", "inbox"}, {"driver 1 nqn.test:drv0", "arrival nvme0"}, ControllerOwner::Inbox},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(machine().set_owner("nvme0", ControllerOwner::Dravo), 0);
    taken();
    follow_shared_changes(true);
    if (c.peer_steps) {
      peer(c.peer_steps);
      follow_shared_changes(false);
    } else {
      ASSERT_EQ(machine().set_controller_present("nvme0", false), 0);
      std::vector<std::string> out;
      EXPECT_EQ(control_commands()(c.plug, out), "");
    }
    // Answering before anyone hears of its return.
    EXPECT_TRUE(machine().controller("nvme0")->present());
    EXPECT_EQ(taken(), c.events) << (c.peer_steps ? c.peer_steps : c.plug.back());
    EXPECT_EQ(machine().owner("nvme0"), c.owner);
    EXPECT_TRUE(machine().controller_present("nvme0"));
  }
}

}  // namespace
}  // namespace sim::driver_test
