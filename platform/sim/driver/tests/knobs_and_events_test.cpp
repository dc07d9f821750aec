// The driver's fault knobs and its events for the server.
#include <future>

#include "platform/sim/driver/tests/driver_fixture.h"

namespace sim::driver_test {
namespace {

using namespace std::chrono_literals;

class Knobs : public DriverTest {};

TEST_F(Knobs, TheNthCallOfACommandFailsWithTheGivenError) {
  // The count is kept per command name and the failure is used up once: of the three resets below
  // the second fails and the third succeeds again. Creating the group is a different command and
  // does not advance the count.
  driver_->knobs().failures().fail_nth("IOCTL_DG_RESET", 2, plat::ERROR_GEN_FAILURE);
  ASSERT_EQ(send(kDgCreate, dg_create(0, 4096, 1, {{0xFFFF, 1}})), plat::ERROR_SUCCESS);
  EXPECT_EQ(send(kDgReset, u32_payload(0)), plat::ERROR_SUCCESS);
  EXPECT_EQ(send(kDgReset, u32_payload(0)), plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(send(kDgReset, u32_payload(0)), plat::ERROR_SUCCESS);
}

TEST_F(Knobs, ASlowCommandIsAnsweredPendingAndCompletesLate) {
  // A second handle is needed because a call can come back pending only on one opened with
  // FILE_FLAG_OVERLAPPED.
  const plat::HANDLE overlapped_handle =
      plat::CreateFileW(kInterfacePath, plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                        plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(overlapped_handle, plat::INVALID_HANDLE_VALUE);
  driver_->knobs().set_delay("IOCTL_CPU_NR_GET", 60ms);
  driver_->knobs().set_cpu_count(3);
  std::vector<std::uint8_t> f = frame(kCpuNrGet, {});
  std::uint32_t cpus = 0;
  plat::DWORD got = 0;
  // The request may still be using this structure, the frame and the reply variable after the call
  // returns, so they have to stay alive until the wait below ends.
  plat::OVERLAPPED ov{};
  ov.hEvent = plat::CreateEventW(nullptr, plat::FALSE, plat::FALSE, nullptr);
  // Read before the call, so the measured time includes the whole delay and cannot come out
  // shorter than 60 ms.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(
      plat::DeviceIoControl(overlapped_handle, kProcessServiceIrp, f.data(), 16, &cpus, 4, &got, &ov));
  ASSERT_EQ(plat::GetLastError(), plat::ERROR_IO_PENDING);
  // The last argument makes this block until the command completes; before that, neither the reply
  // nor the byte count may be relied on.
  ASSERT_TRUE(plat::GetOverlappedResult(overlapped_handle, &ov, &got, plat::TRUE));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(cpus, 3u);
  EXPECT_EQ(got, 4u);
  plat::CloseHandle(ov.hEvent);
  plat::CloseHandle(overlapped_handle);
}

TEST_F(Knobs, AHeldCommandRunsWhenReleased) {
  driver_->hold("IOCTL_DG_CREATE");
  // The send does not return while the command is held, so it runs on another thread and leaves
  // this one free to look at the driver and release it.
  auto creating = std::async(std::launch::async, [&] {
    return send(kDgCreate, dg_create(1, 4096, 1, {{0xFFFF, 1}}));
  });
  // Waits for the command to reach the hold, for at most 5 seconds. Without this the empty group
  // list checked below could just mean that the other thread had not started.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       driver_->held("IOCTL_DG_CREATE") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(driver_->held("IOCTL_DG_CREATE"), 1u);
  EXPECT_TRUE(driver_->state().groups.empty());
  driver_->release("IOCTL_DG_CREATE");
  // Waiting for the result first ensures that the creation has finished before the groups are
  // counted.
  EXPECT_EQ(creating.get(), plat::ERROR_SUCCESS);
  EXPECT_EQ(driver_->state().groups.size(), 1u);
  EXPECT_EQ(send(kDgReset, u32_payload(1)), plat::ERROR_SUCCESS);  // no longer held
}

TEST_F(Knobs, ControllerFactsOutOfRangeAndAZeroCapacityAreReported) {
  // The values are expected back as given, at fixed offsets of the reply, even where a real drive
  // would not report them, such as a capacity of zero.
  driver_->knobs().set_facts("nqn.test:drv0", {.capacity_sectors = 0,
                                               .io_queues = 2,
                                               .queue_len = 6,
                                               .mdts_pages = 16,
                                               .lba_shift = 10,
                                               .mpsmin = 1,
                                               .force_dblfwd = 1});
  std::vector<std::uint8_t> info;
  ASSERT_EQ(query("nqn.test:drv0", &info), plat::ERROR_SUCCESS);
  EXPECT_EQ(get64(&info[16]), 0u);
  EXPECT_EQ(get32(&info[28]), 2u);
  EXPECT_EQ(info[34], 1);
  EXPECT_EQ(info[36], 6);
  EXPECT_EQ(info[38], 16);
  EXPECT_EQ(info[40], 10);
  EXPECT_EQ(info[42], 1);
  // Default facts replace the earlier ones, and the block shift returns to 9, that is 512-byte
  // blocks.
  driver_->knobs().set_facts("nqn.test:drv0", {});
  ASSERT_EQ(query("nqn.test:drv0", &info), plat::ERROR_SUCCESS);
  EXPECT_EQ(info[40], 9);
}

// The window is long where a query must fail, so load cannot outlast it; a
// short one must end by the clock, never before.
TEST_F(Knobs, QueriesFailWhileTheControllerIsNotReady) {
  std::vector<std::uint8_t> info;
  driver_->knobs().set_not_ready("nqn.test:drv0", 10min);
  EXPECT_EQ(query("nqn.test:drv0", &info), plat::ERROR_NOT_READY);
  // Taken before the window is set, so the elapsed time is never less than the window's own age
  // and the check for 100 ms cannot fail by a late reading.
  const auto set_at = std::chrono::steady_clock::now();
  // The new window replaces the 10 minutes rather than adding to them; otherwise the loop below
  // would run into its 30-second limit.
  driver_->knobs().set_not_ready("nqn.test:drv0", 100ms);
  plat::DWORD rc = plat::ERROR_NOT_READY;
  while (rc == plat::ERROR_NOT_READY && std::chrono::steady_clock::now() - set_at < 30s)
    rc = query("nqn.test:drv0", &info);
  EXPECT_EQ(rc, plat::ERROR_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - set_at, 100ms);
}

class Events : public DriverTest {};

// Takes the driver's events off the queue until none is left, so a second call in the same test
// returns just what was raised since the first.
std::vector<std::pair<std::uint32_t, std::string>> driver_events() {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  while (auto e = next_event(DeviceEvent::Kind::DriverCustom)) out.emplace_back(e->custom_kind, e->nqn);
  return out;
}

TEST_F(Events, TheDriverTellsOfDrivesItGainsResetsAndLosesInOrder) {
  ASSERT_EQ(machine().set_owner("nvme2", ControllerOwner::Dravo), 0);
  const std::uint32_t slot = slot_of("nqn.test:drv2");
  ASSERT_EQ(send(kPciNvmeReset, u32_pair(0, slot)), plat::ERROR_SUCCESS);
  ASSERT_EQ(machine().set_controller_present("nvme2", false), 0);
  EXPECT_EQ(
      driver_events(),
      (std::vector<std::pair<std::uint32_t, std::string>>{
          {kDriveAdded, "nqn.test:drv2"}, {kDriveReset, "nqn.test:drv2"}, {kDriveRemoved, "nqn.test:drv2"}}));
  EXPECT_TRUE(driver_->state().slots.empty());  // the slot went with the controller
  std::vector<std::uint8_t> info;
  EXPECT_EQ(query("nqn.test:drv2", &info), plat::ERROR_FILE_NOT_FOUND);
  // The controller comes back still owned by the driver, so it is announced as added without
  // another change of owner.
  ASSERT_EQ(machine().set_controller_present("nvme2", true), 0);
  EXPECT_EQ(driver_events(),
            (std::vector<std::pair<std::uint32_t, std::string>>{{kDriveAdded, "nqn.test:drv2"}}));
}

TEST_F(Events, ADoorbellPageMappedBeforeItsControllerVanishedIsStillUnmapped) {
  ASSERT_EQ(machine().set_owner("nvme2", ControllerOwner::Dravo), 0);
  slot_of("nqn.test:drv2");
  Bytes map(24);
  // The request holds the physical address at 0, the mapped address at 8 and the length at 16.
  // NVMe doorbells start 4096 bytes into the controller's registers, hence the second page.
  map.u64(0, machine().controller("nvme2")->bar0() + 4096).u64(16, 4096);
  std::vector<std::uint8_t> reply(24);
  ASSERT_EQ(send(kMemMap, map, reply.data(), 24), plat::ERROR_SUCCESS);
  // Unmapping needs the address that the driver returned. It is saved in the request now because
  // the refused mapping below is given the same reply buffer.
  map.u64(8, get64(&reply[8]));
  ASSERT_EQ(machine().set_controller_present("nvme2", false), 0);
  EXPECT_EQ(send(kMemMap, map, reply.data(), 24), plat::ERROR_INVALID_PARAMETER);  // no new mapping
  EXPECT_EQ(send(kMemUnmap, map), plat::ERROR_SUCCESS);
}

TEST_F(Events, AProcessThatNeverOpenedTheDriverRaisesNone) {
  std::string error;
  // The reset puts a machine in place on which the driver has not been opened. The same change of
  // owner queues an added event in the first test of this group, and here it must queue none.
  ASSERT_EQ(Machine::reset(kDriverMachine, &error), 0) << error;
  ASSERT_EQ(machine().set_owner("nvme2", ControllerOwner::Dravo), 0);
  EXPECT_TRUE(driver_events().empty());
}

}  // namespace
}  // namespace sim::driver_test
