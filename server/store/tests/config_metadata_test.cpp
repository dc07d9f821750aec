// A save's copies on the service's drives: which drives get one, what the
// copies hold, and a drive whose write fails. The copies go through the real
// drive kinds into the simulated controllers' images.
#include <cstring>

#include "server/base/tests/hold_service_lock.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/drive/meta_copy.h"
#include "drive_format/meta_header.h"
#include "server/drive/physical_drive.h"
#include "server/hw/driver/driver_channel.h"
#include "server/led/led_manager.h"
#include "server/store/config_store.h"
#include "server/store/sed_key_store.h"
#include "server/store/tests/config_machine.h"

namespace store_test {
namespace {

constexpr std::uint64_t kMetadataAreaOffset = 8ull << 20;  // behind the 8 MiB data area
constexpr std::uint16_t kNvmeInternalError = 0x006;

class ConfigMetadata : public ConfigMachineTest {
 protected:
  void SetUp() override {
    ConfigMachineTest::SetUp();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    leds_ = std::make_shared<DravoLedManager>(driver_, DravoLedManager::Lighter::kManual);
    // No dravo.conf exists yet, so this makes a new record without drives and saves it; add_drive
    // then fills it.
    config_ = get_config();
    ASSERT_NE(config_, nullptr);
  }
  void TearDown() override {
    // The drives must go before the base class releases the singletons; left in the map, they
    // would be destroyed with the fixture, after that.
    drives_.clear();
    ConfigMachineTest::TearDown();
  }

  // The drives are made and their copies checked under the service lock, as
  // the service does: here one of the tests' own (HoldServiceLock).
  std::shared_ptr<DravoPhysicalDrive> add_drive(int pd_id, const std::string& guid, int pd_type,
                                                std::uint32_t flags) DRAVO_REQUIRES(service_lock) {
    dvapi::PhysicalDriveConfig record;
    record.set_pd_id(pd_id);
    record.set_dg_id(-1);
    record.set_guid(guid);
    record.set_pd_type(static_cast<dvapi::PhysicalDriveType>(pd_type));
    record.set_flags(flags);
    record.set_timeout_ms(1000);
    (*config_->mutable_pd_map_v3())[pd_id] = record;
    // Made from the same entry the configuration now holds, so the saved record and the drive
    // agree. The check below cannot be ASSERT_TRUE, which needs a function returning void.
    auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, leds_, &ipc_, record, DriveServices{});
    EXPECT_TRUE(drive) << guid;
    drives_[guid] = drive;
    return drive;
  }

  // The first bytes of a controller's metadata area, read from its image.
  std::string image_header(const std::string& controller) const {
    // Reads the image file directly rather than asking the drive, so it shows what reached the
    // controller.
    std::ifstream image(root_ / "machine" / "images" / (controller + ".img"), std::ios::binary);
    image.seekg(static_cast<std::streamoff>(kMetadataAreaOffset));
    std::string bytes(16, '\0');
    image.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  static bool holds_copy(const std::string& header) {
    // The magic shows only that a header was written at the start of the area; whether the copy is
    // whole and current is left to CheckMetadata.
    return std::memcmp(header.data(), kDravoMetaMagic, sizeof kDravoMetaMagic) == 0;
  }

  DravoHandlePtr driver_;
  std::shared_ptr<DravoLedManager> leds_;
  IPCPage ipc_{};
  std::shared_ptr<dvapi::DravoConfig> config_;
  PhysicalDriveMap drives_;
};

TEST_F(ConfigMetadata, EligibleDrivesGetAVerifiedCopy) {
  HoldServiceLock hold;
  struct Case {
    const char* controller;
    int pd_type;
    std::uint32_t flags;
    bool unplugged;
    int state;
    bool gets_copy;
  };
  // State alone does not decide: nvme1 and nvme6 are both online and differ only in
  // PDF_NO_METADATA, yet only nvme1 gets a copy. A rebuilding member gets one too; a failed,
  // offline, bad or missing drive does not.
  const Case cases[] = {
      {"nvme0", dvapi::PDT_NVME_PCI, 0, false, dvapi::PDS_UNCONFIGURED_GOOD, true},
      {"nvme1", dvapi::PDT_NVME_PCI, dvapi::PDF_USED, false, dvapi::PDS_ONLINE, true},
      {"nvme2", dvapi::PDT_NVME_PCI, dvapi::PDF_USED | dvapi::PDF_DEGRADED, false, dvapi::PDS_REBUILD, true},
      {"nvme3", dvapi::PDT_NVME_PCI, dvapi::PDF_USED | dvapi::PDF_ERROR, false, dvapi::PDS_FAILED, false},
      {"nvme4", dvapi::PDT_NVME_PCI, dvapi::PDF_DISABLED, false, dvapi::PDS_OFFLINE, false},
      {"nvme5", dvapi::PDT_NVME_PCI, dvapi::PDF_ERROR, false, dvapi::PDS_UNCONFIGURED_BAD, false},
      {"nvme6", dvapi::PDT_NVME_PCI, dvapi::PDF_USED | dvapi::PDF_NO_METADATA, false, dvapi::PDS_ONLINE, false},
      {"nvme7", dvapi::PDT_NVME_PCI, 0, true, dvapi::PDS_MISSING, false},
  };
  // Ids follow the table's order, 0 to 7, then 8 for the fake drive. The later checks on entry 1
  // and PD1 need nvme1 to stay in the second row.
  int pd_id = 0;
  for (const Case& c : cases) {
    if (c.unplugged) {
      ASSERT_EQ(machine().set_controller_present(c.controller, false), 0);
    }
    const std::string guid = machine().controller(c.controller)->config().nqn;
    const auto drive = add_drive(pd_id++, guid, c.pd_type, c.flags);
    ASSERT_EQ(drive->state(), c.state) << c.controller;
  }
  // It has no controller image to look at; it is here so that the save must return 0 with such a
  // drive in the map.
  const auto fake = add_drive(pd_id++, "dravo.fake:0", dvapi::PDT_FAKE, 0);
  ASSERT_EQ(fake->state(), dvapi::PDS_UNCONFIGURED_GOOD);
  (*config_->mutable_pd_map_v3())[1].set_sed_key("working-copy-key");
  // The key is now both plain in the drive entry and in the store under the same GUID. The save
  // must blank the plain one in what it writes, yet leave it in config_.
  ASSERT_EQ(config_set_sed_key(*config_, "nqn.test:store1", 0, "working-copy-key"), 0);

  ASSERT_EQ(drive_test::save_with_copies(*config_, drives_), 0);
  const std::uint64_t epoch = config_->config_epoch();
  EXPECT_EQ(parse_record(conf_bytes()).config_epoch(), epoch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller);
    EXPECT_EQ(holds_copy(image_header(c.controller)), c.gets_copy);
    const auto& drive = drives_.at(machine().controller(c.controller)->config().nqn);
    if (c.gets_copy) {
      EXPECT_EQ(drive->CheckMetadata(epoch, config_->uuid_high(), config_->uuid_low()), 0);
      EXPECT_TRUE(log_.has("debug PD" + std::to_string(drive->pd_id()) + ": metadata updated successfully"));
    }
  }

  // The copy holds the file's bytes: sed_key empty, the key sealed in the store.
  const auto& online = drives_.at("nqn.test:store1");
  std::string record(parse_record(conf_bytes()).ByteSizeLong(), '\0');
  ASSERT_EQ(online->ReadMetadataPart(kMetaConfigPart, record.data(), record.size()), 0);
  // Comparing bytes, not parsed records, shows that the file and the copy hold the same
  // serialization; a second one could order the maps differently.
  EXPECT_EQ(record, conf_bytes());
  EXPECT_EQ(record.find("working-copy-key"), std::string::npos);
  EXPECT_EQ(config_->pd_map_v3().at(1).sed_key(), "working-copy-key");
  DravoMetaHeader header{};
  ASSERT_EQ(online->ReadMetadataPart(kMetaHeaderPart, &header, sizeof header), 0);
  EXPECT_EQ(header.HeaderCrc, meta_header_crc(header));
  EXPECT_EQ(header.DravoConfSize, record.size());
  EXPECT_EQ(header.DravoConfCrc, meta_crc32(record.data(), record.size()));

  // A copy one save behind is outdated.
  ASSERT_EQ(save_config(*config_, nullptr), 0);
  // Saving without a drive map moved only the file on. The UUID still matches, so the epoch alone
  // makes the check return -22.
  EXPECT_EQ(online->CheckMetadata(epoch + 1, config_->uuid_high(), config_->uuid_low()), -22);
  EXPECT_TRUE(log_.has("PD1: config in metadata valid but outdated (" + std::to_string(epoch) + " < " +
                       std::to_string(epoch + 1) + ")"));
}

TEST_F(ConfigMetadata, FailedRecordWriteLeavesAWholeCopyOnEveryDrive) {
  HoldServiceLock hold;
  for (int i = 0; i < 3; ++i) add_drive(i, "nqn.test:store" + std::to_string(i), dvapi::PDT_NVME_PCI, dvapi::PDF_USED);
  ASSERT_EQ(drive_test::save_with_copies(*config_, drives_), 0);
  const std::uint64_t first = config_->config_epoch();
  // nvme1's writes: the second slot's record and header, then the first slot's record (failed).
  machine().controller("nvme1")->faults().fail_nth("io:01", 3, kNvmeInternalError);
  const std::int32_t rc = drive_test::save_with_copies(*config_, drives_);
  EXPECT_EQ(rc, -5);  // the driver command's failure
  EXPECT_TRUE(log_.has("error Failed to write config to PD1 "));
  // Once the first slot's record fails, its header must not be tried: a new header over the old
  // record would carry the wrong checksum and spoil a slot that is still whole.
  EXPECT_FALSE(log_.has("Failed to write meta header to PD1"));
  EXPECT_TRUE(log_.has("error Failed to write config to metadata"));
  const std::uint64_t epoch = config_->config_epoch();
  // The file holds the new epoch although the call returned -5: a failed copy does not undo the
  // save.
  EXPECT_EQ(parse_record(conf_bytes()).config_epoch(), epoch);
  EXPECT_EQ(drives_.at("nqn.test:store0")->CheckMetadata(epoch, config_->uuid_high(), config_->uuid_low()), 0);
  // The failure stays with PD1; the drives on both sides of it carry the new epoch.
  EXPECT_EQ(drives_.at("nqn.test:store2")->CheckMetadata(epoch, config_->uuid_high(), config_->uuid_low()), 0);
  // nvme1 keeps its first slot whole and old, and holds the new copy whole in its second.
  DravoPhysicalDrive& failed = *drives_.at("nqn.test:store1");
  const auto reader = [&](int part, void* buffer, std::uint64_t length) {
    return failed.ReadMetadataPart(part, buffer, length);
  };
  const auto old_copy = read_whole_copy(reader, kFirstMetaSlot);
  // The second slot was finished, record and header, before the first was touched. Writing both
  // records first would let one failure leave neither slot whole.
  const auto new_copy = read_whole_copy(reader, kSecondMetaSlot);
  ASSERT_TRUE(old_copy && new_copy);
  EXPECT_EQ(old_copy->record.config_epoch(), first);
  EXPECT_EQ(new_copy->record.config_epoch(), epoch);
}

}  // namespace
}  // namespace store_test
