// The record operations on the shared configuration, with real drive objects
// on the simulated machine: ids chosen and reused, the values a new entry
// gets, what a refresh copies from a drive, and unknown ids changing nothing.
#include <set>

#include <google/protobuf/util/message_differencer.h>

#include "server/base/tests/hold_service_lock.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/drive/drive_group.h"
#include "server/drive/physical_drive.h"
#include "server/base/state_names.h"
#include "server/hw/driver/driver_channel.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/store/config_store.h"
#include "server/store/sed_key_store.h"
#include "server/store/tests/config_machine.h"
#include "server/store/unique_ids.h"

namespace store_test {
namespace {

// Checks each record operation by calling it on the live configuration and reading the entry it
// leaves, or by comparing the whole record with an earlier copy where nothing may change. An entry
// comes first and the drive or group object is made from it; later the test changes the object and
// an update call carries its values back to the entry. Most helpers therefore build on
// config_add_pd and config_add_dg, which are themselves under test. The two controllers sit in PCI
// domains 0 and 0x10000, so that the slot test also meets a domain wider than 16 bits.
constexpr const char* kRecordsMachine = R"(
storage_driver: {present: true}
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: low, pci: "0000:21:00.0", slot: 1, serial: "R0", nqn: "nqn.test:low"}
    - {id: high, pci: "10000:41:00.0", slot: 2, serial: "R1", nqn: "nqn.test:high"}
)";

// No simulated disk reports the media flag; this kind does, to show what it does to a new group.
class MediaFlagDrive final : public DravoPhysicalDrive {
 public:
  // The pointers a real drive would use are null, so a test may use this object only for what its
  // overrides and its entry answer.
  MediaFlagDrive(DravoHandlePtr driver, const dvapi::PhysicalDriveConfig& config)
      : DravoPhysicalDrive(std::move(driver), nullptr, nullptr, nullptr, nullptr, config, DriveServices{}) {
    // There is no disk to ask for a size, so the entry's restricted size becomes the drive's; a
    // new group needs it for its block count.
    sects_ = config.restricted_nr_sects();
  }
  DmaBuffer get_doorbell_page() override { return {}; }
  int get_doorbell_stride() override { return 4; }
  // The one answer that matters here: it makes config_add_dg choose the low rebuild speed.
  bool media_flag() override { return true; }
  int dealloc() override { return 0; }
  // Fills the out value as well as returning 0, so the caller does not read an unset flag.
  int get_vwc(std::uint8_t& enabled) override {
    enabled = 0;
    return 0;
  }
  int set_vwc(int) override { return -129; }
  int internal_io(PciInternalIoRequest&) override { return -129; }
  int hot_plug() override { return -129; }
  int hot_remove() override { return -129; }
};

class ConfigRecords : public ConfigMachineTest {
 protected:
  const char* machine_text() const override { return kRecordsMachine; }

  // The base builds the machine first; the driver is opened on it, and the LED manager needs that
  // driver.
  void SetUp() override {
    ConfigMachineTest::SetUp();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    leds_ = std::make_shared<DravoLedManager>(driver_, DravoLedManager::Lighter::kManual);
    config_ = get_config();
    ASSERT_NE(config_, nullptr);
  }
  // Gives up this reference to the shared configuration before the base takes its surroundings
  // down.
  void TearDown() override {
    config_.reset();
    ConfigMachineTest::TearDown();
  }

  // A configured drive: its entry made by config_add_pd, its object from that entry.
  // Made as the service makes one, under the service lock: here one of its own.
  std::shared_ptr<DravoPhysicalDrive> add_drive(const std::string& guid, int pd_type,
                                                std::uint64_t restricted_sects = 0)
      DRAVO_EXCLUDES(service_lock) {
    // Taken here, so a caller must not hold the lock already. Tests make their drives first and
    // lock afterwards.
    HoldServiceLock hold;
    // Id -1 asks for the lowest free id and uuid 0 for a generated one. A restricted size of 0
    // sets no limit.
    const int id = config_add_pd(*config_, guid, pd_type, 0, -1, 1000, restricted_sects, 0);
    EXPECT_GE(id, 0) << guid;
    // Built from the stored entry rather than from the arguments, so the object and its record
    // begin with the same values.
    auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, leds_, &ipc_,
                                     config_->pd_map_v3().at(id), DriveServices{});
    EXPECT_TRUE(drive) << guid;
    return drive;
  }
  std::shared_ptr<DravoPhysicalDrive> fake_drive(int index, std::uint64_t sects) {
    // The size is passed as the restricted size, which gives a fake drive its capacity.
    return add_drive("dravo.fake:" + std::to_string(index), dvapi::PDT_FAKE, sects);
  }
  // `count` fake members of `sects` sectors each, the first one `first_sects`.
  PhysicalDriveList members(int count, std::uint64_t sects, std::uint64_t first_sects = 0) {
    PhysicalDriveList list;
    // The number of entries serves as the next index, so guids stay distinct as long as entries
    // are only added; after Clear() it begins at 0 again.
    for (int i = 0; i < count; ++i)
      list.push_back(fake_drive(static_cast<int>(config_->pd_map_v3_size()), i == 0 && first_sects ? first_sects : sects));
    return list;
  }
  // The runtime group of a record made by config_add_dg.
  std::shared_ptr<DravoDriveGroup> group_of(const dvapi::DriveGroupConfig& record, PhysicalDriveList list) {
    // A sync position of all ones in the record turns into -1 by the cast, the group's signed form
    // of the same value.
    return std::make_shared<DravoDriveGroup>(record.dg_id(), record.mode(), record.block_num(), std::move(list),
                                             &ipc_, driver_, record.flags(), record.uuid(),
                                             static_cast<std::int64_t>(record.sync_pos()), record.rebuild_speed(), DriveServices{});
  }
  void fill_pd_ids(const std::set<int>& ids) {
    // Uses the given id as it is and a fixed uuid of 1, so no time-based value gets into the
    // entries.
    for (const int id : ids) config_add_pd(*config_, "guid" + std::to_string(id), dvapi::PDT_FAKE, 0, id, 0, 0, 1);
  }

  DravoHandlePtr driver_;
  std::shared_ptr<DravoLedManager> leds_;
  // Drives and groups made by the helpers keep a pointer to this page.
  IPCPage ipc_{};
  std::shared_ptr<dvapi::DravoConfig> config_;
};

using google::protobuf::util::MessageDifferencer;

// ids_up_to(3) is {0, 1, 2}, and 0 gives an empty set.
std::set<int> ids_up_to(int count) {
  std::set<int> ids;
  for (int id = 0; id < count; ++id) ids.insert(id);
  return ids;
}

TEST_F(ConfigRecords, AddPdTakesTheLowestFreeIdOrRefusesWhenAllAreTaken) {
  struct Case {
    std::set<int> in_use;
    int expected;
  };
  // A gap is filled before the range grows: {0, 1, 3} gives 2. Ids run from 0 to 31, so 31 entries
  // still leave one place and 32 leave none.
  const Case cases[] = {
      {{}, 0},
      {{0, 1, 3}, 2},
      {{1, 2}, 0},
      {ids_up_to(31), 31},
      {ids_up_to(32), -28},
  };
  for (const Case& c : cases) {
    config_->Clear();
    fill_pd_ids(c.in_use);
    // Copied after the ids are filled in, so the comparison shows that a refused add leaves no
    // half-made entry.
    const dvapi::DravoConfig before = *config_;
    EXPECT_EQ(config_add_pd(*config_, "nqn.test:new", dvapi::PDT_NVME_PCI, 0, -1, 0, 0, 0), c.expected)
        << c.in_use.size() << " ids in use";
    if (c.expected < 0) EXPECT_TRUE(MessageDifferencer::Equals(*config_, before));
    else EXPECT_EQ(config_->pd_map_v3().at(c.expected).guid(), "nqn.test:new");
  }
}

TEST_F(ConfigRecords, NewPdEntryHasNoGroupNoRebuildAndTheGivenValues) {
  const std::uint32_t flags = dvapi::PDF_DBLFWD | dvapi::PDF_NO_METADATA;
  ASSERT_EQ(config_add_pd(*config_, "nqn.test:low", dvapi::PDT_NVME_PCI, flags, -1, 20000, 4096, 0), 0);
  const dvapi::PhysicalDriveConfig& entry = config_->pd_map_v3().at(0);
  EXPECT_EQ(entry.pd_id(), 0);
  EXPECT_EQ(entry.dg_id(), -1);
  EXPECT_EQ(entry.guid(), "nqn.test:low");
  EXPECT_EQ(entry.flags(), flags);
  // All ones means that no rebuild is under way; 0 would be a real position.
  EXPECT_EQ(entry.rebuild_pos(), ~0ull);
  EXPECT_EQ(entry.pd_type(), dvapi::PDT_NVME_PCI);
  EXPECT_EQ(entry.timeout_ms(), 20000u);
  EXPECT_EQ(entry.restricted_nr_sects(), 4096u);
  EXPECT_EQ(entry.sed_key(), "");
}

TEST_F(ConfigRecords, UuidZeroIsReplacedByATimeBasedDriveIdAndAGivenOneStays) {
  // The clock counts 100 ns ticks. With the ids' epoch taken off, dividing by 10,000 gives
  // milliseconds: one second is 10,000,000 ticks, or 1000 ms.
  const std::int64_t now_ms = (system_time_ticks() - unique_id_epoch_seconds() * 10'000'000) / 10'000;
  config_add_pd(*config_, "a", dvapi::PDT_FAKE, 0, 0, 0, 0, 0);
  config_add_pd(*config_, "b", dvapi::PDT_FAKE, 0, 1, 0, 0, 0x1234'5678'9ABC'DEF0ull);

  const std::uint64_t made = config_->pd_map_v3().at(0).uuid();
  // The low 6 bits of an id tell what kind of object it names.
  EXPECT_EQ(made & 0x3F, kUuidTagPhysicalDrive);
  // The time in milliseconds starts at bit 22. A minute of tolerance allows for the time between
  // the two clock readings.
  EXPECT_NEAR(static_cast<double>(made >> 22), static_cast<double>(now_ms), 60'000.0);
  EXPECT_EQ(config_->pd_map_v3().at(1).uuid(), 0x1234'5678'9ABC'DEF0ull);
}

TEST_F(ConfigRecords, ExplicitIdOverwritesTheEntryItNames) {
  // The old entry gets a group, flags and a rebuild position, so that a value carried over by
  // mistake would show.
  config_add_pd(*config_, "old", dvapi::PDT_SCSI, dvapi::PDF_USED, 5, 100, 0, 7);
  (*config_->mutable_pd_map_v3())[5].set_dg_id(2);
  (*config_->mutable_pd_map_v3())[5].set_rebuild_pos(10);

  EXPECT_EQ(config_add_pd(*config_, "new", dvapi::PDT_NVME_PCI, 0, 5, 200, 0, 9), 5);
  // Still one entry: the add replaced the old one and put group and rebuild position back to their
  // values for none.
  ASSERT_EQ(config_->pd_map_v3_size(), 1);
  const dvapi::PhysicalDriveConfig& entry = config_->pd_map_v3().at(5);
  EXPECT_EQ(entry.guid(), "new");
  EXPECT_EQ(entry.dg_id(), -1);
  EXPECT_EQ(entry.flags(), 0u);
  EXPECT_EQ(entry.rebuild_pos(), ~0ull);
  EXPECT_EQ(entry.timeout_ms(), 200u);
  EXPECT_EQ(entry.uuid(), 9u);
}

// The working copy in a drive's entry is refreshed from the stored key for range 0. When no such
// key can be opened, the entry keeps the copy it had, unlike the other fields, which an add
// overwrites.
TEST_F(ConfigRecords, SedKeyWorkingCopyComesFromTheRangeZeroKeyOnly) {
  // The three keys set up the cases: one for range 0, one only for range 1, and one whose sealed
  // value is then copied to another guid.
  ASSERT_EQ(config_set_sed_key(*config_, "keyed", 0, "range0-key"), 0);
  ASSERT_EQ(config_set_sed_key(*config_, "range1", 1, "range1-key"), 0);
  ASSERT_EQ(config_set_sed_key(*config_, "donor", 0, "donor-key"), 0);
  // A sealed value copied to another drive does not open there.
  (*config_->mutable_sed_conf()->mutable_key_map())["copied"] = config_->sed_conf().key_map().at("donor");

  struct Case {
    const char* guid;
    const char* working_copy_before;
    const char* expected;
  };
  // A key that opens wins over a stale copy. With a key for range 1 alone, or none, nothing is
  // taken from the store, so "" stays "" and "kept" stays "kept".
  const Case cases[] = {
      {"keyed", "", "range0-key"},
      {"keyed", "stale", "range0-key"},
      {"range1", "", ""},
      {"nokey", "kept", "kept"},
      {"copied", "kept", "kept"},
  };
  for (const Case& c : cases) {
    (*config_->mutable_pd_map_v3())[3].set_sed_key(c.working_copy_before);
    // Writes over the same id 3 each time, so the copy set just above is what the add finds there.
    config_add_pd(*config_, c.guid, dvapi::PDT_NVME_PCI, 0, 3, 0, 0, 1);
    EXPECT_EQ(config_->pd_map_v3().at(3).sed_key(), c.expected) << c.guid;
  }
  // With no earlier entry there is no copy to keep, so a drive without a key gets an empty one.
  config_->mutable_pd_map_v3()->clear();
  config_add_pd(*config_, "nokey", dvapi::PDT_NVME_PCI, 0, -1, 0, 0, 1);
  EXPECT_EQ(config_->pd_map_v3().at(0).sed_key(), "");
}

TEST_F(ConfigRecords, UpdatePdCopiesGroupFlagsRebuildAndTimeout) {
  const auto drive = fake_drive(0, 1'000'000);
  // Taken only after fake_drive, which takes the service lock itself.
  HoldServiceLock hold;
  drive->join_dg(2, true);
  drive->update_rebuild_progress(4096);
  // Added to the flags the drive already has, so that the update is checked with more than one
  // flag set.
  drive->set_flags(drive->flags() | dvapi::PDF_VWC_OFF);

  config_update_pd(*config_, *drive);
  const dvapi::PhysicalDriveConfig& entry = config_->pd_map_v3().at(drive->pd_id());
  EXPECT_EQ(entry.dg_id(), 2);
  EXPECT_EQ(entry.flags(), drive->flags());
  EXPECT_EQ(entry.rebuild_pos(), static_cast<std::uint64_t>(drive->rebuild_pos()));
  EXPECT_EQ(entry.timeout_ms(), 1000u);

  // Leaving the group changes the object; the entry follows with the next update.
  drive->leave_dg();
  config_update_pd(*config_, *drive);
  EXPECT_EQ(config_->pd_map_v3().at(drive->pd_id()).dg_id(), -1);
}

TEST_F(ConfigRecords, SlotLocationIsSplitIntoDomainAndBusDeviceFunction) {
  struct Case {
    const char* nqn;
    std::uint32_t domain;
    std::uint32_t bdf;
  };
  // Each controller's slot port is the bus above it: 0000:20:00.0 and 10000:40:00.0.
  const Case cases[] = {{"nqn.test:low", 0, 0x200000}, {"nqn.test:high", 0x10000, 0x400000}};
  for (const Case& c : cases) {
    const auto drive = add_drive(c.nqn, dvapi::PDT_NVME_PCI);
    // The location packs the domain above 24 bits of bus, device and function. Bus 0x20 gives
    // 0x200000, and domain 0x10000 with bus 0x40 gives 0x10000400000. Checked on the drive first,
    // so a failure below points to the split and not to the drive.
    ASSERT_EQ(drive->slot_location(), (std::uint64_t{c.domain} << 24) | c.bdf) << c.nqn;
    config_update_pd_slot(*config_, *drive);
    const dvapi::PhysicalDriveConfig& entry = config_->pd_map_v3().at(drive->pd_id());
    EXPECT_EQ(entry.backup_slot_domain(), c.domain) << c.nqn;
    EXPECT_EQ(entry.backup_slot_bdf(), c.bdf) << c.nqn;
  }
}

TEST_F(ConfigRecords, UpdatesOfADriveWithoutAnEntryChangeNothing) {
  const auto drive = fake_drive(0, 1'000'000);
  // The object lives on while its entry is gone, as when an update comes late.
  config_remove_pd(*config_, drive->pd_id());
  const dvapi::DravoConfig before = *config_;
  // The map's operator[] would insert an empty entry for an absent key, so the updates have to
  // look the id up first.
  config_update_pd(*config_, *drive);
  config_update_pd_slot(*config_, *drive);
  EXPECT_TRUE(MessageDifferencer::Equals(*config_, before));
}

TEST_F(ConfigRecords, RemovalsAndGuidLookupOfAbsentIdsChangeNothing) {
  fill_pd_ids({0, 2});
  // operator[] makes group 1 here, with virtual drives 0 and 3 and therefore a gap between them.
  dvapi::DriveGroupConfig& group = (*config_->mutable_dg_map())[1];
  (*group.mutable_virtual_drives_map())[0].set_vd_id(0);
  (*group.mutable_virtual_drives_map())[3].set_vd_id(3);

  const dvapi::DravoConfig before = *config_;
  config_remove_pd(*config_, 1);
  config_remove_dg(*config_, 0);
  // The two removals differ: first the group exists but not the virtual drive, then the group
  // itself is absent. Neither may create the group it looks for.
  config_remove_vd(*config_, 1, 1);
  config_remove_vd(*config_, 2, 0);
  std::string guid = "untouched";
  // A failed lookup returns -2 and leaves the caller's string alone.
  EXPECT_EQ(config_get_pd_guid(*config_, 1, guid), -2);
  EXPECT_EQ(guid, "untouched");
  EXPECT_TRUE(MessageDifferencer::Equals(*config_, before));

  EXPECT_EQ(config_get_pd_guid(*config_, 2, guid), 0);
  EXPECT_EQ(guid, "guid2");
  config_remove_pd(*config_, 2);
  EXPECT_EQ(config_get_pd_guid(*config_, 2, guid), -2);
  config_remove_vd(*config_, 1, 3);
  EXPECT_EQ(config_->dg_map().at(1).virtual_drives_map_size(), 1);
  config_remove_dg(*config_, 1);
  EXPECT_TRUE(config_->dg_map().empty());
  // Ids 1 and 2 are both free by now, and the lower one is taken.
  EXPECT_EQ(config_add_pd(*config_, "again", dvapi::PDT_FAKE, 0, -1, 0, 0, 1), 1);
}

// The second configuration leaves out fields the first one had, so a merge in place of a
// replacement would show.
TEST_F(ConfigRecords, LedConfigIsCreatedThenReplacedWhole) {
  EXPECT_FALSE(config_->has_led_conf());
  dvapi::LedConfig first;
  first.set_vendor("first");
  first.add_led_bdf(1);
  first.add_led_bdf(2);
  (*first.mutable_pwr_state())[1] = 10;
  (*first.mutable_pwr_state())[2] = 20;
  first.mutable_attn_reg()->set_addr(0x40);
  config_set_led_config(*config_, first);
  EXPECT_TRUE(MessageDifferencer::Equals(config_->led_conf(), first));

  dvapi::LedConfig second;
  second.set_product("second");
  second.add_led_bdf(3);
  (*second.mutable_pwr_state())[3] = 30;
  config_set_led_config(*config_, second);
  const dvapi::LedConfig& led = config_->led_conf();
  // Merging protobuf messages would keep the first vendor and register, append to the list and
  // join the maps; here all of these must be gone or hold only the second's values.
  EXPECT_EQ(led.vendor(), "");
  EXPECT_EQ(led.product(), "second");
  EXPECT_EQ(std::vector<std::uint32_t>(led.led_bdf().begin(), led.led_bdf().end()),
            std::vector<std::uint32_t>{3});
  ASSERT_EQ(led.pwr_state_size(), 1);
  EXPECT_EQ(led.pwr_state().at(3), 30u);
  EXPECT_FALSE(led.has_attn_reg());
}

TEST_F(ConfigRecords, NewGroupBlockCountFollowsTheModeAndTheSmallestMember) {
  struct Case {
    int mode;
    int count;
    std::uint64_t blocks;
  };
  // Every member has 1,000,000 sectors but the first, which has 1,000,008: the smallest decides.
  const Case cases[] = {
      {dvapi::DGM_RAID0, 4, 500'000}, {dvapi::DGM_RAID1, 2, 125'000}, {dvapi::DGM_RAID10, 4, 250'000},
      {dvapi::DGM_RAID5, 4, 375'000}, {dvapi::DGM_RAID6, 4, 250'000}, {dvapi::DGM_RAID6, 5, 375'000},
  };
  for (const Case& c : cases) {
    // Also empties the drive map, so each case numbers its members from 0 again.
    config_->Clear();
    const PhysicalDriveList list = members(c.count, 1'000'000, 1'000'008);
    const dvapi::DriveGroupConfig group = config_add_dg(*config_, c.mode, dvapi::DGIT_DEFAULT, list);
    EXPECT_EQ(group.block_num(), c.blocks) << raid_level_name(c.mode) << " of " << c.count;
    // The returned record is a copy, so the stored one is checked as well.
    EXPECT_EQ(config_->dg_map().at(group.dg_id()).block_num(), c.blocks);
  }
}

TEST_F(ConfigRecords, NewGroupFlagsAndSyncPositionFollowModeAndInitType) {
  struct Case {
    int mode;
    int init_type;
    std::uint32_t flags;
    std::uint64_t sync_pos;
  };
  // Two outcomes are possible. Either an initial sync is due, with bit 0x2 set and position 0, or
  // none is, with the bit clear and the position all ones. RAID0 has no redundancy to sync and
  // takes the second whatever the init type says; the other modes take it only when forced clean.
  const Case cases[] = {
      {dvapi::DGM_RAID0, dvapi::DGIT_DEFAULT, 0x10000, ~0ull},
      {dvapi::DGM_RAID0, dvapi::DGIT_BACKGROUND, 0x10000, ~0ull},
      {dvapi::DGM_RAID6, dvapi::DGIT_BACKGROUND, 0x10002, 0},
      {dvapi::DGM_RAID5, dvapi::DGIT_FORCE_CLEAN, 0x10000, ~0ull},
      {dvapi::DGM_RAID1, dvapi::DGIT_FOREGROUND, 0x10002, 0},
      {dvapi::DGM_RAID10, dvapi::DGIT_DEFAULT, 0x10002, 0},
  };
  const PhysicalDriveList list = members(4, 1'000'000);
  for (const Case& c : cases) {
    // Only the groups are dropped; the four members and their entries serve all the cases.
    config_->mutable_dg_map()->clear();
    const dvapi::DriveGroupConfig group = config_add_dg(*config_, c.mode, c.init_type, list);
    EXPECT_EQ(group.flags(), c.flags) << raid_level_name(c.mode) << " init " << c.init_type;
    EXPECT_EQ(group.sync_pos(), c.sync_pos) << raid_level_name(c.mode) << " init " << c.init_type;
    EXPECT_EQ(group.init_type(), c.init_type);
    EXPECT_EQ(group.mode(), c.mode);
  }
}

TEST_F(ConfigRecords, NewGroupTakesTheLowestFreeIdAndRecordsItsMembers) {
  (*config_->mutable_dg_map())[0].set_dg_id(0);
  (*config_->mutable_dg_map())[2].set_dg_id(2);
  PhysicalDriveList list = members(3, 1'000'000);
  // Reversed so that list order and drive id order differ: the group must record its members by
  // their place in the list.
  std::reverse(list.begin(), list.end());
  HoldServiceLock hold;
  // The object joins group 1, the id the add is expected to choose, while its entry still says no
  // group; the add has to refresh that entry.
  list[1]->join_dg(1, false);

  const dvapi::DriveGroupConfig group = config_add_dg(*config_, dvapi::DGM_RAID5, dvapi::DGIT_DEFAULT, list);
  EXPECT_EQ(group.dg_id(), 1);
  EXPECT_EQ(group.rebuild_speed(), dvapi::RBS_HIGH);
  EXPECT_EQ(group.uuid() & 0x3F, kUuidTagDriveGroup);
  ASSERT_EQ(group.physical_drives_map_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(group.physical_drives_map().at(i), list[i]->guid()) << i;
  EXPECT_EQ(config_->pd_map_v3().at(list[1]->pd_id()).dg_id(), 1);
  EXPECT_EQ(config_->pd_map_v3().at(list[1]->pd_id()).flags() & dvapi::PDF_USED, dvapi::PDF_USED);
  // Ids 0, 1 and 2 are now taken, so the next group gets 3.
  EXPECT_EQ(config_add_dg(*config_, dvapi::DGM_RAID0, dvapi::DGIT_DEFAULT, list).dg_id(), 3);
}

// One flagged member among three is enough to choose the low speed; without one a new group gets
// the high speed.
TEST_F(ConfigRecords, AMemberWithTheMediaFlagSlowsTheRebuild) {
  PhysicalDriveList list = members(2, 1'000'000);
  const int id = config_add_pd(*config_, "media", dvapi::PDT_SCSI, 0, -1, 0, 1'000'000, 0);
  // Made directly, because CreatePhysicalDrive would choose a kind of drive from the entry. Its
  // restricted size equals that of the others.
  list.push_back(std::make_shared<MediaFlagDrive>(driver_, config_->pd_map_v3().at(id)));
  EXPECT_EQ(config_add_dg(*config_, dvapi::DGM_RAID5, dvapi::DGIT_DEFAULT, list).rebuild_speed(), dvapi::RBS_LOW);
}

TEST_F(ConfigRecords, UpdateDgWritesTheMemberListAnewAndRefreshesTheMembers) {
  const PhysicalDriveList list = members(3, 1'000'000);
  const dvapi::DriveGroupConfig record = config_add_dg(*config_, dvapi::DGM_RAID5, dvapi::DGIT_DEFAULT, list);
  const auto dg = group_of(record, list);
  HoldServiceLock hold;
  // A runtime group does not put its members into the state the record describes, so each one
  // joins here before the group is changed.
  for (const auto& member : list) member->join_dg(record.dg_id(), false);
  // The two members left move up, so the update has to write keys 0 and 1 and drop the old key 2.
  ASSERT_GE(dg->remove_pd(*list[0]), 0);
  dg->set_flags(dvapi::DGF_SKIP_HEAD_STRIPE | dvapi::DGF_DIRTY);
  dg->set_sync_pos(777);
  dg->set_rebuild_speed(dvapi::RBS_EXTREME);

  config_update_dg(*config_, *dg);
  const dvapi::DriveGroupConfig& stored = config_->dg_map().at(record.dg_id());
  // The stored flags are replaced by the group's, not combined with the ones it was created with.
  EXPECT_EQ(stored.flags(), dvapi::DGF_SKIP_HEAD_STRIPE | dvapi::DGF_DIRTY);
  EXPECT_EQ(stored.sync_pos(), 777u);
  EXPECT_EQ(stored.rebuild_speed(), dvapi::RBS_EXTREME);
  const std::map<int, std::string> expected = {{0, list[1]->guid()}, {1, list[2]->guid()}};
  const std::map<int, std::string> written(stored.physical_drives_map().begin(),
                                           stored.physical_drives_map().end());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(config_->pd_map_v3().at(list[1]->pd_id()).dg_id(), record.dg_id());
  EXPECT_EQ(config_->pd_map_v3().at(list[0]->pd_id()).dg_id(), -1);  // remove_pd let it leave

  // The runtime group outlives its record here, and an update must not bring the record back.
  config_remove_dg(*config_, record.dg_id());
  const dvapi::DravoConfig without_group = *config_;
  config_update_dg(*config_, *dg);
  EXPECT_TRUE(MessageDifferencer::Equals(*config_, without_group));
}

TEST_F(ConfigRecords, NewVirtualDriveGetsItsIdentityAndTheLowestFreeId) {
  const PhysicalDriveList list = members(4, 1'000'000);
  const dvapi::DriveGroupConfig record = config_add_dg(*config_, dvapi::DGM_RAID5, dvapi::DGIT_DEFAULT, list);
  const auto dg = group_of(record, list);

  // The last two arguments are the first block and the number of blocks: this one covers blocks 4
  // to 1003, and the next begins at 1004.
  const auto first = config_add_vd(*config_, *dg, 4, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dg_id(), record.dg_id());
  EXPECT_EQ(first->vd_id(), 0);
  EXPECT_EQ(first->block_offset(), 4u);
  EXPECT_EQ(first->block_num(), 1000u);
  EXPECT_EQ(first->model(), "ZTR0001");
  EXPECT_EQ(first->fw_rev(), "0.01");
  EXPECT_EQ(first->cache_dg_vd_id(), -1);
  EXPECT_EQ(first->uuid() & 0x3F, kUuidTagVirtualDrive);
  // The serial comes from the group, made from the virtual drive's id and size.
  EXPECT_EQ(first->serial(), dg->make_vd_serial(0, 1000));
  // The NQN is the prefix, the model and the serial joined without separators.
  EXPECT_EQ(first->nqn(), "nqn.2021-01.com.ostrevo:ZTR0001" + first->serial());
  // The prefix is spelled out here as well, so that a change to the constant, which would rename
  // new virtual drives, cannot pass unnoticed.
  EXPECT_EQ(std::string(kVdNqnPrefix), "nqn.2021-01.com.ostrevo:");

  EXPECT_EQ(config_add_vd(*config_, *dg, 1004, 10)->vd_id(), 1);
  EXPECT_EQ(config_add_vd(*config_, *dg, 1014, 10)->vd_id(), 2);
  // Frees an id in the middle, so the next add has to fill the gap instead of taking 3.
  config_remove_vd(*config_, record.dg_id(), 1);
  const auto reused = config_add_vd(*config_, *dg, 1024, 10);
  EXPECT_EQ(reused->vd_id(), 1);
  EXPECT_NE(reused->serial(), first->serial());
  EXPECT_EQ(config_->dg_map().at(record.dg_id()).virtual_drives_map().at(1).nqn(), reused->nqn());

  // With the group's record gone the add returns an empty optional and does not create the group
  // anew.
  config_remove_dg(*config_, record.dg_id());
  EXPECT_FALSE(config_add_vd(*config_, *dg, 0, 10));
  EXPECT_TRUE(config_->dg_map().empty());
}

TEST_F(ConfigRecords, UpdateVdStoresTheAttachedCacheAndTheExportedFlag) {
  const PhysicalDriveList list = members(2, 1'000'000);
  // The two empty groups push the tested one to id 2, so that the group half of the packed cache
  // id below is not zero.
  config_add_dg(*config_, dvapi::DGM_RAID1, dvapi::DGIT_DEFAULT, {});  // group 0, no members
  config_add_dg(*config_, dvapi::DGM_RAID1, dvapi::DGIT_DEFAULT, {});  // group 1
  const dvapi::DriveGroupConfig record = config_add_dg(*config_, dvapi::DGM_RAID1, dvapi::DGIT_DEFAULT, list);
  ASSERT_EQ(record.dg_id(), 2);
  const auto dg = group_of(record, list);
  // Starts at the first block that the group's virtual drives leave free.
  const auto user = *config_add_vd(*config_, *dg, dg->used_blocks(), 100);
  HoldServiceLock hold;
  DravoVirtualDrive* vd = dg->create_vd(user);
  ASSERT_TRUE(vd);
  // Asked for only after create_vd has added the first virtual drive, so used_blocks() now counts
  // it and the cache does not overlap it.
  const auto cache_record = *config_add_vd(*config_, *dg, dg->used_blocks(), 100);
  DravoVirtualDrive* cache = dg->create_vd(cache_record);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->vd_id(), 1);

  // Looks the entry up again at each call, so every check sees the record as the last update left
  // it.
  auto stored = [&] { return config_->dg_map().at(2).virtual_drives_map().at(0); };
  vd->set_attached_cache(cache);
  config_update_vd(*config_, *vd);
  // Group id in the upper half, virtual drive id in the low 16 bits: group 2 and drive 1 give
  // 0x20001.
  EXPECT_EQ(stored().cache_dg_vd_id(), 0x20001);
  EXPECT_FALSE(stored().exported());

  vd->set_attached_cache(nullptr);
  config_update_vd(*config_, *vd);
  // No cache is stored as -1; 0 would name drive 0 of group 0.
  EXPECT_EQ(stored().cache_dg_vd_id(), -1);

  // The virtual drive object stays alive without an entry, and updating it must not create one.
  config_remove_vd(*config_, 2, 0);
  const dvapi::DravoConfig before = *config_;
  config_update_vd(*config_, *vd);
  EXPECT_TRUE(MessageDifferencer::Equals(*config_, before));
}

}  // namespace
}  // namespace store_test
