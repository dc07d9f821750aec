// NVMe PCIe drives: initialisation, doorbell forwarding choice, the S.M.A.R.T.
// worker, hot plug and removal, and the queue pairs every kind sets up.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/paths.h"
#include "server/base/tests/server_settings_scope.h"
#include "server/drive/nvme_pci_drive.h"
#include "server/drive/tests/drive_fixture.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/hw/sys/install_paths.h"

namespace drive_test {
namespace {

using NvmeDrive = DriveTest;

// A timeout of 45,000 ms gives 45 queries, but 5,000 ms gives 20, so a short timeout does not cut
// the count to five. Sleeps fall between queries, hence one fewer: 44 and 19.
TEST_F(NvmeDrive, QueryRetriesFollowTheTimeout) {
  HoldServiceLock hold;
  for (const auto& [timeout, queries] : {std::pair{45000u, 45}, std::pair{5000u, 20}}) {
    // Not ready for an hour, so no retry can succeed and the full count is used up.
    sim::storage_driver()->knobs().set_not_ready("nqn.test:pd0", std::chrono::hours(1));
    sleeps = 0;
    const int before = driver_commands("IOCTL_PCI_NVME_QUERY");
    auto record = config(dvapi::PDT_NVME_PCI, "nqn.test:pd0");
    record.set_timeout_ms(timeout);
    const auto pd = create(record);
    EXPECT_EQ(driver_commands("IOCTL_PCI_NVME_QUERY") - before, queries) << timeout;
    EXPECT_EQ(sleeps, queries - 1) << timeout;
    EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
    // Giving up hands the controller back, which also lets the second round start from the same
    // position.
    EXPECT_EQ(sim::Machine::get().owner("nvme0"), sim::ControllerOwner::Inbox);
  }
}

TEST_F(NvmeDrive, ReplyIsAcceptedOrRefusedByItsFacts) {
  HoldServiceLock hold;
  auto& knobs = sim::storage_driver()->knobs();
  // The drive reports a queue length of 20 and ends up with 15, so queue_len() is not the raw
  // reply.
  knobs.set_facts("nqn.test:pd0", {.queue_len = 20});
  const auto pd = nvme();
  EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->queue_len(), 15);
  EXPECT_EQ(pd->lba_shift(), 9);
  EXPECT_EQ(pd->serial(), "PDSER0");
  EXPECT_EQ(pd->get_io_param(), 1);

  // A shift of 10 means 1024-byte blocks. The refusal leaves the drive missing and returns its
  // controller to the inbox driver.
  knobs.set_facts("nqn.test:pd1", {.lba_shift = 10});
  const auto refused = nvme("nqn.test:pd1");
  EXPECT_EQ(refused->state(), dvapi::PDS_MISSING);
  EXPECT_TRUE(log_.has("nvme nqn.test:pd1 LBA shift not supported: 10"));
  EXPECT_EQ(sim::Machine::get().owner("nvme1"), sim::ControllerOwner::Inbox);
  EXPECT_EQ(nvme("nqn.test:pd1")->state(), dvapi::PDS_MISSING);  // still refused, no crash

  // A slot past the control page's drives would be written beyond it.
  knobs.set_facts("nqn.test:ns", {.pd_slot = kIpcDriveInstances});
  const auto beyond = nvme("nqn.test:ns");
  EXPECT_EQ(beyond->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(beyond->pd_slot(), -1);
  EXPECT_TRUE(log_.has("driver slot 32 beyond the control page's 32 drives"));
  EXPECT_EQ(sim::Machine::get().owner("nvme2"), sim::ControllerOwner::Inbox);
}

TEST_F(NvmeDrive, ForwardingByConfigurationSendsNoForceKernelMemory) {
  HoldServiceLock hold;
  // Has to exist before the drive is made, because forwarding is chosen during initialisation, and
  // it stays in force until the test ends.
  const ServerSettingsScope settings(ServerSettings{.all_auto_dblfwd = true});
  const auto pd = nvme();
  EXPECT_TRUE(pd->doorbell_forwarding());
  EXPECT_FALSE(pd->force_kmem());
  EXPECT_EQ(driver_commands("IOCTL_FORCEKMEM_SET"), 0);
  EXPECT_EQ(pd->get_doorbell_stride(), 4);
}

TEST_F(NvmeDrive, HungLogReadIsFoundAfterSixteenSeconds) {
  HoldServiceLock hold;
  const auto pd = nvme();
  ASSERT_TRUE(pd->smart().valid);  // the first log, read at initialisation
  controller("nvme0")->hang_log_reads(true);
  // The S.M.A.R.T. worker's next read waits in the controller: the read has started.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller("nvme0")->held_commands() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(controller("nvme0")->held_commands(), 1);
  // Steps up to the limit: after 15 seconds the read still counts as running, after 16
  // check_smart() reports it and the drive goes missing.
  now += 15;
  EXPECT_FALSE(pd->check_smart());
  now += 1;
  EXPECT_TRUE(pd->check_smart());
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_TRUE(log_.has("PD3: Failed to update S.M.A.R.T. (timedout)"));
  controller("nvme0")->hang_log_reads(false);  // lets the worker end
}

TEST_F(NvmeDrive, HotPlugBringsBackARemovedDrive) {
  HoldServiceLock hold;
  const auto pd = nvme();
  pd->join_dg(0, false);
  ASSERT_EQ(pd->state(), dvapi::PDS_ONLINE);
  // Plugging a drive that is present is refused with -103, and so is removing one that is already
  // missing.
  EXPECT_EQ(pd->hot_plug(), -103);
  ASSERT_EQ(sim::Machine::get().set_controller_present("nvme0", false), 0);
  EXPECT_EQ(pd->hot_remove(), 0);
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(pd->pd_slot(), -1);
  EXPECT_EQ(pd->hot_remove(), -103);
  ASSERT_EQ(sim::Machine::get().set_controller_present("nvme0", true), 0);
  // The server plugs a drive when its arrival shows; here, once its path does.
  std::string path;
  // Waits up to 200 times 10 ms, about two seconds. If the path does not appear, the loop just
  // ends and the hot_plug expectation reports the failure.
  for (int wait = 0; wait < 200 && get_devpath_by_nqn("nqn.test:pd0", path, true) != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pd->hot_plug(), 0);
  // The drive returns to online, not to unconfigured good: its group membership outlives the
  // removal.
  EXPECT_EQ(pd->state(), dvapi::PDS_ONLINE);
  EXPECT_GE(pd->pd_slot(), 0);
}

// Steps: nvme0 absent when its drive is made, so no worker starts; it comes
// back and is plugged; a hung log read is then found as at creation.
TEST_F(NvmeDrive, DriveMissingAtCreationGetsItsSmartWorkerAtHotPlug) {
  HoldServiceLock hold;
  ASSERT_EQ(sim::Machine::get().set_controller_present("nvme0", false), 0);
  const auto pd = create(config(dvapi::PDT_NVME_PCI, "nqn.test:pd0"));
  ASSERT_EQ(pd->state(), dvapi::PDS_MISSING);
  ASSERT_EQ(sim::Machine::get().set_controller_present("nvme0", true), 0);
  std::string path;
  for (int wait = 0; wait < 200 && get_devpath_by_nqn("nqn.test:pd0", path, true) != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The controller was absent when the drive was created, so it is bound explicitly before the
  // plug, unlike that of the removed drive in the test above.
  ASSERT_EQ(bind_nqn("nqn.test:pd0"), 0);
  ASSERT_EQ(pd->hot_plug(), 0);
  controller("nvme0")->hang_log_reads(true);
  // The worker started with the drive's plug; its next read waits in the controller.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller("nvme0")->held_commands() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(controller("nvme0")->held_commands(), 1);
  // Jumps straight to the 16-second limit; without a worker started by the plug there would be no
  // hung read to find.
  now += 16;
  EXPECT_TRUE(pd->check_smart());
  controller("nvme0")->hang_log_reads(false);  // lets the worker end
}

// nvme0 sits behind 0000:20:00.0 (packed 0x200000).
TEST_F(NvmeDrive, SlotIsTheRecordedOneUntilTheDriveAnswers) {
  HoldServiceLock hold;
  struct Case {
    const char* name;
    bool present;
    std::uint32_t recorded_bdf;
    std::int64_t slot_port;
  };
  // A recorded value of 0 stands for no record and gives -1. While the drive is missing, the
  // record is the only source; once it answers, its real port 0x200000 wins over the recorded
  // 0x420000.
  const Case cases[] = {
      {"missing at creation: the slot it was created in", false, 0x200000, 0x200000},
      {"missing without a record: no slot", false, 0, -1},
      {"present: the slot found, not a stale record", true, 0x420000, 0x200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Presence is set in each case, before create(), as the last case needs the controller that
    // the first two took away.
    ASSERT_EQ(sim::Machine::get().set_controller_present("nvme0", c.present), 0);
    auto record = config(dvapi::PDT_NVME_PCI, "nqn.test:pd0");
    record.set_backup_slot_bdf(c.recorded_bdf);
    const auto pd = create(record);
    EXPECT_EQ(pd->state() == dvapi::PDS_MISSING, !c.present);
    EXPECT_EQ(pd->GetLedInfo().slot_port, c.slot_port);
  }
}

TEST_F(NvmeDrive, SelfEncryptingDriveIsUnlockedAtCreationAndAfterPlug) {
  HoldServiceLock hold;
  auto record = config(dvapi::PDT_NVME_PCI, "nqn.test:sed");
  record.set_sed_key("right key");
  const auto pd = create(record);
  // The reference stays in use across the pull and plug, so the lock state can be read while the
  // drive is missing.
  sim::OpalTper& tper = *controller("sed0")->tper();
  EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(tper.read_locked());

  ASSERT_EQ(sim::Machine::get().set_controller_present("sed0", false), 0);
  ASSERT_EQ(pd->hot_remove(), 0);
  ASSERT_EQ(sim::Machine::get().set_controller_present("sed0", true), 0);
  // The lock is back before hot_plug runs, so the unlocking checked at the end must come from the
  // plug, with the key the drive has kept.
  EXPECT_TRUE(tper.read_locked());  // power came back
  std::string path;
  for (int wait = 0; wait < 200 && get_devpath_by_nqn("nqn.test:sed", path, true) != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pd->hot_plug(), 0);
  EXPECT_FALSE(tper.read_locked());
}

// Steps: a refused key at creation, and one refused after a pull and plug;
// each time the drive is missing and its controller back with the OS.
TEST_F(NvmeDrive, SelfEncryptingDriveWhoseKeyIsRefusedGoesBackToTheOs) {
  HoldServiceLock hold;
  auto record = config(dvapi::PDT_NVME_PCI, "nqn.test:sed");
  record.set_sed_key("wrong key");
  const auto refused = create(record);
  EXPECT_EQ(refused->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(sim::Machine::get().owner("sed0"), sim::ControllerOwner::Inbox);
  // Tells a refused key apart from other reasons for a missing drive. The cast is needed because
  // create() returns the base type.
  EXPECT_TRUE(static_cast<NVMePCIDrive&>(*refused).key_refused());

  // Creating a second drive on the same controller works only if the refusal has released it.
  record.set_sed_key("right key");
  const auto pd = create(record);
  ASSERT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_EQ(sim::Machine::get().set_controller_present("sed0", false), 0);
  ASSERT_EQ(pd->hot_remove(), 0);
  ASSERT_EQ(sim::Machine::get().set_controller_present("sed0", true), 0);
  std::string path;
  for (int wait = 0; wait < 200 && get_devpath_by_nqn("nqn.test:sed", path, true) != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Changing the key while the drive is out makes the next plug use the wrong one. It fails with
  // -13 and must undo what it had begun: no slot, and the controller back with the OS.
  pd->set_sed_key("wrong key");
  EXPECT_EQ(pd->hot_plug(), -13);
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(pd->pd_slot(), -1);
  EXPECT_EQ(sim::Machine::get().owner("sed0"), sim::ControllerOwner::Inbox);
}

// The controller stays in the machine here; hot_remove alone makes the drive missing, and that is
// enough for dealloc to answer -19.
TEST_F(NvmeDrive, DeallocOfMissingDriveIsRefused) {
  HoldServiceLock hold;
  const auto pd = nvme();
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(pd->hot_remove(), 0);
  EXPECT_EQ(pd->dealloc(), -19);
}

using QueuePairs = DriveTest;

TEST_F(QueuePairs, EachKindStaysWithinItsOwnRecords) {
  HoldServiceLock hold;
  // Marks the whole table, so that a record nobody has written reads as qid 0xFFFF.
  for (NvmeQueuePair& record : host_nvme_qps()) std::memset(&record, 0xFF, sizeof record);
  const auto pd = nvme();
  const auto fake = create(config(dvapi::PDT_FAKE, "dravo.fake:0"));  // the highest slot
  pd->setup_dblfwd();
  for (const auto& drive : {fake, pd}) {
    std::set<int> indices;
    drive->reset_qps(indices);
    // Each slot owns 65 consecutive records: slot 2, for example, has 130 to 194.
    const int first = 65 * drive->pd_slot();
    // One record more than the queue count, capped at the slot's share: 65 queues give 65 records,
    // not 66, which would reach into the next slot.
    const int count = std::min(drive->queue_count() + 1, 65);
    EXPECT_EQ(indices.size(), static_cast<std::size_t>(count));
    // The set is ordered and free of duplicates, so its size together with its first and last
    // element proves that the range has no gaps.
    EXPECT_EQ(*indices.begin(), first);
    EXPECT_EQ(*indices.rbegin(), first + count - 1);
    EXPECT_EQ(host_nvme_qps()[first].qid, 1);
  }
  // The fake drive's 65 queues end at its own last record: the next slot's first is untouched.
  ASSERT_EQ(fake->queue_count(), 65);
  EXPECT_EQ(host_nvme_qps()[65 * (fake->pd_slot() + 1)].qid, 0xFFFF);
  std::set<int> none;
  EXPECT_EQ(pd->hot_remove(), 0);
  // A removed drive has slot -1, and 65 * -1 would point before the table, so the reset must add
  // no index at all.
  pd->reset_qps(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace drive_test
