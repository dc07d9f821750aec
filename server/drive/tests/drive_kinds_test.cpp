// Drive objects from their configuration records, and the state they derive.
#include <map>
#include <vector>

#include "server/base/state_names.h"
#include "server/hw/disks/disk_inventory.h"
#include "server/drive/tests/drive_fixture.h"
#include "server/base/resource_update_notifier.h"
#include "server/base/tests/push_recorder.h"

namespace drive_test {
namespace {

using Kinds = DriveTest;

// Sizes leave out the 64 MiB metadata reserve: a 256 MiB drive keeps (256 - 64) << 11 = 393216
// sectors, and the 128 MiB block disk keeps 131072. The fake drive has no medium behind it and
// reports a fixed 0x80000000 sectors.
TEST_F(Kinds, EachKindComesUpFromItsRecord) {
  HoldServiceLock hold;
  // The fabric drive is found by the WWID of a namespace, which the machine text doesn't give, so
  // it is read from the disk inventory.
  const std::string fabric_wwid = [] {
    DiskInventory inventory;
    list_disks(inventory);
    return inventory.controllers.at("nqn.test:ns").namespaces.begin()->second.wwid;
  }();
  // The SCSI record spells its WWID in upper case while the machine text has lower case; the disk
  // must be found all the same. The PCIe drive gets 15 queues, one fewer than its controller's 16.
  const struct {
    int type;
    std::string guid;
    std::uint64_t sects;
    int queues;
  } cases[] = {
      {dvapi::PDT_NVME_PCI, "nqn.test:pd0", (256 - 64) << 11, 15},
      {dvapi::PDT_NVME_FABRIC, fabric_wwid, (256 - 64) << 11, 65},
      {dvapi::PDT_SCSI, "naa.5000C500A0B1C201", (256 - 64) << 11, 65},
      {dvapi::PDT_FAKE, "dravo.fake:0", 0x80000000, 65},
      {dvapi::PDT_GENERIC_BLK, "dravo.blk:" + disk_path("blk0"), 131072, 65},
  };
  for (const auto& c : cases) {
    const auto pd = create(config(c.type, c.guid));
    ASSERT_TRUE(pd) << c.guid;
    EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD) << c.guid;
    EXPECT_EQ(pd->sects(), c.sects) << c.guid;
    EXPECT_EQ(pd->queue_count(), c.queues) << c.guid;
    EXPECT_GE(pd->pd_slot(), 0) << c.guid;
    EXPECT_EQ(ipc_->pd_slot_state[pd->pd_slot()], dvapi::PDS_UNCONFIGURED_GOOD) << c.guid;
  }
  // The identifier is a valid one, so it is the type alone that makes creation return null.
  for (const int type : {0, 6, 7}) EXPECT_FALSE(create(config(type, "nqn.test:pd0"))) << type;
}

TEST_F(Kinds, DoorbellForwardingFlagIsKeptOnlyForNvmePcie) {
  HoldServiceLock hold;
  const auto fake = create(config(dvapi::PDT_FAKE, "dravo.fake:1", 3, dvapi::PDF_DBLFWD));
  EXPECT_EQ(fake->flags() & dvapi::PDF_DBLFWD, 0u);
  const auto pd = nvme("nqn.test:pd0", dvapi::PDF_DBLFWD);
  EXPECT_NE(pd->flags() & dvapi::PDF_DBLFWD, 0u);
  EXPECT_TRUE(pd->doorbell_forwarding());
  EXPECT_TRUE(pd->force_kmem());
  // The count covers every command the driver has recorded, so it also shows that the fake drive
  // sent none.
  EXPECT_EQ(driver_commands("IOCTL_FORCEKMEM_SET"), 1);
}

TEST_F(Kinds, GoneScsiDiskGivesMissingDriveThatHotPlugBringsBack) {
  HoldServiceLock hold;
  ASSERT_EQ(sim::Machine::get().set_disk_present("scsi0", false), 0);
  // A record whose disk is absent still yields a drive object, missing and without a slot, so that
  // hot_plug has something to bring back. Removing it again is refused with -103.
  const auto pd = scsi();
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(pd->pd_slot(), -1);
  EXPECT_EQ(pd->hot_remove(), -103);
  ASSERT_EQ(sim::Machine::get().set_disk_present("scsi0", true), 0);
  EXPECT_EQ(pd->hot_plug(), 0);
  EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
}

using State = DriveTest;

TEST_F(State, FlagsDecideTheStateAndTheResult) {
  HoldServiceLock hold;
  constexpr std::uint32_t U = dvapi::PDF_USED, E = dvapi::PDF_ERROR, D = dvapi::PDF_DISABLED,
                          G = dvapi::PDF_DEGRADED;
  // Disabled outranks error, and error outranks degraded: U | E | G | D ends offline. Without the
  // used flag an error means unconfigured bad rather than failed. The result is 0 for no change, 2
  // when the drive comes into service as online or rebuilding, and 1 for the other changes in this
  // table.
  const struct {
    std::uint32_t flags;
    int how;
    int state;
    int result;  // from unconfigured good
  } cases[] = {
      {0, 0, dvapi::PDS_UNCONFIGURED_GOOD, 0},
      {U, 0, dvapi::PDS_ONLINE, 2},
      {U | G, 0, dvapi::PDS_REBUILD, 2},
      {U | E | G, 0, dvapi::PDS_FAILED, 1},
      {U | E | G | D, 0, dvapi::PDS_OFFLINE, 1},
      {E, 0, dvapi::PDS_UNCONFIGURED_BAD, 1},
      {U, -1, dvapi::PDS_MISSING, 1},
  };
  for (const auto& c : cases) {
    // A new drive for each row, because the result depends on the state being left as well as the
    // one entered.
    const auto pd = create(config(dvapi::PDT_FAKE, "dravo.fake:0"));
    pd->set_flags(c.flags);
    EXPECT_EQ(pd->update_state(c.how), c.result) << c.flags;
    EXPECT_EQ(pd->state(), c.state) << c.flags;
    EXPECT_EQ(ipc_->pd_slot_state[pd->pd_slot()], c.state) << c.flags;
  }
}

TEST_F(State, MissingDriveStaysMissingUntilPresentAgain) {
  HoldServiceLock hold;
  const auto pd = create(config(dvapi::PDT_FAKE, "dravo.fake:0"));
  pd->set_flags(dvapi::PDF_USED);
  EXPECT_EQ(pd->update_state(0), 2);
  // Result 3 marks a drive leaving service, here from online to missing.
  EXPECT_EQ(pd->update_state(-1), 3);
  pd->set_flags(0);
  // An argument of 0 derives from the flags but leaves presence alone, so clearing the flags can't
  // bring the drive back. Only 1 declares it present, and then the cleared flags make it
  // unconfigured good.
  EXPECT_EQ(pd->update_state(0), 0);
  EXPECT_EQ(pd->state(), dvapi::PDS_MISSING);
  EXPECT_EQ(pd->update_state(1), 1);
  EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(State, ChangeLogsEventWithOldStateAndEveryCallQueuesPdChange) {
  HoldServiceLock hold;
  const auto pd = create(config(dvapi::PDT_FAKE, "dravo.fake:0", 7));
  pd->join_dg(1, false);
  ASSERT_EQ(pd->state(), dvapi::PDS_ONLINE);
  EXPECT_EQ(pd->set_marker(dvapi::PDM_BAD), 3);
  EXPECT_EQ(pd->state(), dvapi::PDS_FAILED);

  std::vector<EventRecord> rows;
  ASSERT_EQ(events()->list_events(0, UINT64_MAX, 0, rows), 0);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows.back().event_type, 10001);
  // The event carries the state before the change, so a drive that has just failed is logged with
  // "online".
  const std::map<std::string, std::string> keys{{"pd_id", "7"}, {"st_old", "online"}};
  EXPECT_EQ(rows.back().event_keys, keys);

  const auto notifier = ResourceUpdateNotifier::GetInstance();
  PushRecorder recorder;
  notifier->AddListener(&recorder);
  notifier->PushResourceChanges();  // drops what construction queued
  // The recorder was already listening during the drain, so what it caught there must go before
  // the one push under test.
  recorder.types.clear();
  EXPECT_EQ(pd->update_state(0), 0);  // nothing changes, still published
  notifier->PushResourceChanges();
  // The notifier is process-wide and was given a plain pointer to a local object, so the recorder
  // has to be removed before it goes out of scope.
  notifier->RemoveListener(&recorder);
  EXPECT_EQ(recorder.types, std::vector<int>{dvapi::DRAVO_PD});
}

TEST_F(State, DriveWithoutSlotLeavesControlPageAlone) {
  HoldServiceLock hold;
  ASSERT_EQ(sim::Machine::get().set_disk_present("scsi0", false), 0);
  const auto pd = scsi();
  // Filled after creation with a marker value, so that any later write shows. The drive's slot is
  // -1, and using that as an index would write in front of the array.
  for (int& entry : ipc_->pd_slot_state) entry = 42;
  pd->set_flags(dvapi::PDF_USED);
  EXPECT_EQ(pd->update_state(1), 2);
  EXPECT_EQ(pd->state(), dvapi::PDS_ONLINE);
  for (const int entry : ipc_->pd_slot_state) EXPECT_EQ(entry, 42);
}

TEST_F(State, MarkersFollowTheirTable) {
  HoldServiceLock hold;
  // A result of -1 means the marker doesn't apply, such as bad on a drive already in error or
  // online on one not disabled; -2 means the marker is unknown. Both leave the state alone.
  // Otherwise the result is that of the state change: 3 for online to failed, 2 for offline to
  // online.
  const struct {
    std::uint32_t flags;
    int marker;
    int result;
    int state;
  } cases[] = {
      {dvapi::PDF_USED, dvapi::PDM_BAD, 3, dvapi::PDS_FAILED},
      {0, dvapi::PDM_BAD, 1, dvapi::PDS_UNCONFIGURED_BAD},
      {dvapi::PDF_ERROR, dvapi::PDM_BAD, -1, dvapi::PDS_UNCONFIGURED_BAD},
      {dvapi::PDF_ERROR, dvapi::PDM_GOOD, 1, dvapi::PDS_UNCONFIGURED_GOOD},
      {0, dvapi::PDM_GOOD, -1, dvapi::PDS_UNCONFIGURED_GOOD},
      {dvapi::PDF_USED, dvapi::PDM_OFFLINE, 3, dvapi::PDS_OFFLINE},
      {dvapi::PDF_DISABLED, dvapi::PDM_OFFLINE, -1, dvapi::PDS_OFFLINE},
      {dvapi::PDF_DISABLED | dvapi::PDF_USED, dvapi::PDM_ONLINE, 2, dvapi::PDS_ONLINE},
      {0, dvapi::PDM_ONLINE, -1, dvapi::PDS_UNCONFIGURED_GOOD},
      {0, 9, -2, dvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const auto& c : cases) {
    const auto pd = create(config(dvapi::PDT_FAKE, "dravo.fake:0"));
    pd->set_flags(c.flags);
    // Settles the state from the flags first, so that set_marker's result measures only the
    // marker's own change.
    pd->update_state(0);
    EXPECT_EQ(pd->set_marker(c.marker), c.result) << c.flags << " " << c.marker;
    EXPECT_EQ(pd->state(), c.state) << c.flags << " " << c.marker;
  }
  const auto member = create(config(dvapi::PDT_FAKE, "dravo.fake:0"));
  member->join_dg(0, false);
  EXPECT_GE(member->set_marker(dvapi::PDM_BAD), 0);
  // A group member marked bad is also flagged degraded, so clearing the error alone would not make
  // it count as up to date.
  EXPECT_NE(member->flags() & dvapi::PDF_DEGRADED, 0u);
}

// A drive whose device operations answer from a script.
class ScriptedDrive final : public DravoPhysicalDrive {
 public:
  using DravoPhysicalDrive::DravoPhysicalDrive;
  DmaBuffer get_doorbell_page() override { return {}; }
  int get_doorbell_stride() override { return 4; }
  bool media_flag() override { return false; }
  // Each call uses up one scripted answer. at() throws once they run out, so a retry too many
  // fails the test instead of passing unseen.
  int reset_device() override { return answers.at(calls++); }
  int disable_device() override { return answers.at(calls++); }
  int dealloc() override { return 0; }
  int get_vwc(std::uint8_t&) override { return 0; }
  // Counts the calls whatever value is asked for; the comma operator makes the result 0.
  int set_vwc(int) override { return ++vwc_offs, 0; }
  int internal_io(PciInternalIoRequest&) override { return 0; }
  int hot_plug() override DRAVO_REQUIRES(service_lock) { return 0; }
  int hot_remove() override DRAVO_REQUIRES(service_lock) { return update_state(-1), 0; }
  // Gives a drive built directly, not through CreatePhysicalDrive, its first state from its flags.
  void enter() DRAVO_REQUIRES(service_lock) { update_state(0); }

  std::vector<int> answers;
  std::size_t calls = 0;
  int vwc_offs = 0;
};

TEST_F(State, DisableAndResetRetryBusyThreeTimesInAll) {
  HoldServiceLock hold;
  // Only -16 is tried again, up to three calls in all; -5 ends it after one. A final failure
  // leaves the drive missing, while success on the third call counts as full success.
  const struct {
    std::vector<int> answers;
    int result;
    std::size_t calls;
    int state;
  } cases[] = {
      {{-16, -16, -16}, -16, 3, dvapi::PDS_MISSING},
      {{-16, -16, 0}, 0, 3, dvapi::PDS_UNCONFIGURED_GOOD},
      {{-5}, -5, 1, dvapi::PDS_MISSING},
      {{0}, 0, 1, dvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const bool use_reset : {true, false})
    for (const auto& c : cases) {
      // Built with empty services, so these state changes run without an event log or a notifier.
      // The PDF_VWC_OFF flag is what makes a successful reset or disable turn the cache off again.
      ScriptedDrive pd(driver_, dma_, gpu_, led_, ipc_,
                       config(dvapi::PDT_FAKE, "scripted", 3, dvapi::PDF_VWC_OFF), DriveServices{});
      pd.enter();
      pd.answers = c.answers;
      EXPECT_EQ(use_reset ? pd.reset() : pd.disable(), c.result);
      EXPECT_EQ(pd.calls, c.calls);
      EXPECT_EQ(pd.state(), c.state);
      EXPECT_EQ(pd.vwc_offs, c.result == 0 ? 1 : 0);  // the cache goes off again after success
      if (c.state == dvapi::PDS_MISSING) {  // a missing drive is not touched
        // The script is used up by now, so a call that reached the device would throw. The result
        // is 0 although nothing was done.
        EXPECT_EQ(use_reset ? pd.reset() : pd.disable(), 0);
        EXPECT_EQ(pd.calls, c.calls);
      }
    }
}

}  // namespace
}  // namespace drive_test
