// get_config over the states a configuration file can be in, and records of
// earlier layouts and older servers loaded through it.
#include <optional>

#include "server/store/config_store.h"
#include "server/store/sed_key_store.h"
#include "server/store/tests/config_machine.h"
#include "server/store/unique_ids.h"
#include "server/store/versions.h"

namespace store_test {
namespace {

// A current record as this server writes it.
dvapi::DravoConfig current_record() {
  dvapi::DravoConfig config;
  config.set_config_ver(4);
  config.set_config_epoch(7);
  // In the log a UUID shows its low half first, each half from its least significant byte:
  // 0x2000000000000001 becomes 01000000-0000-0020 and 0x2000000000000002 becomes
  // 0200-000000000020. FileStates expects that text.
  config.set_uuid_low(0x2000000000000001);
  config.set_uuid_high(0x2000000000000002);
  // An older stamp would make the load adjust and save the record, and the cases that expect
  // unchanged bytes would fail.
  config.set_dravo_ver(static_cast<std::uint64_t>(parse_running_version()));
  auto& drive = (*config.mutable_pd_map_v3())[0];
  // A prefix that ends between two fields still parses as protobuf. The long name gives the cut at
  // half the length a large field to fall in; FileStates asserts that the result does not parse.
  drive.set_guid("nqn.test:store0-with-a-long-name-for-truncation");
  drive.set_pd_type(dvapi::PDT_NVME_PCI);
  return config;
}

class ConfigLoad : public ConfigMachineTest {};

TEST_F(ConfigLoad, FileStates) {
  const std::string path = get_config_path();
  dvapi::DravoConfig no_uuid = current_record();
  // Two zero halves count as no UUID: the load makes one for the instance it returns but leaves
  // the file as it was.
  no_uuid.set_uuid_low(0);
  no_uuid.set_uuid_high(0);
  dvapi::DravoConfig newer = current_record();
  newer.set_config_ver(5);
  const std::string good = current_record().SerializeAsString();
  const std::string truncated = good.substr(0, good.size() / 2);
  ASSERT_FALSE(dvapi::DravoConfig().ParseFromString(truncated));

  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    const char* knob;                 // a machine knob failing the read, or ""
    bool loads;
    std::string logged;               // a line the load writes
    std::int64_t file_epoch;          // the file's epoch afterwards; -1: bytes as they were
  };
  // A missing and an empty file both start a new record, saved with epoch 1. A newer, damaged or
  // unreadable file is refused and must keep its bytes, so that the configuration in it is not
  // lost.
  const Case cases[] = {
      {"missing file", std::nullopt, "", true, "info Config UUID: ", 1},
      {"empty file", std::string(), "", true, "info Config UUID: ", 1},
      {"current layout", good, "", true, "info Config UUID: 01000000-0000-0020-0200-000000000020", -1},
      {"current layout without a UUID", no_uuid.SerializeAsString(), "", true, "info Config UUID: ", -1},
      {"newer layout", newer.SerializeAsString(), "", false, "error Detected config of newer version; abort...", -1},
      {"garbage", "\xff\xff\xff\xff not a record", "", false, "error Invalid Dravo config file: " + path, -1},
      {"truncated record", truncated, "", false, "error Invalid Dravo config file: " + path, -1},
      {"unreadable file", good, "file:ReadFile", false,
       "error Failed to open config file " + path + ": Access is denied.", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(conf_file());
    if (c.file) put_conf_bytes(*c.file);
    // An empty knob arms nothing. Otherwise the first read fails, and the error code supplies the
    // reason in the expected log line.
    if (*c.knob) machine().faults().fail_nth(c.knob, 1, plat::ERROR_ACCESS_DENIED);
    const std::shared_ptr<dvapi::DravoConfig> config = get_config();
    EXPECT_EQ(config != nullptr, c.loads);
    EXPECT_TRUE(log_.has(c.logged)) << c.logged;
    if (c.file_epoch < 0) {
      EXPECT_EQ(conf_bytes(), c.file.value_or(""));
    } else {
      const dvapi::DravoConfig stored = parse_record(conf_bytes());
      EXPECT_EQ(stored.config_epoch(), static_cast<std::uint64_t>(c.file_epoch));
      EXPECT_EQ(stored.config_ver(), 4u);
      EXPECT_EQ(stored.dravo_ver(), static_cast<std::uint64_t>(parse_running_version()));
      EXPECT_GE(stored.uuid_low(), std::uint64_t{1} << 61);
      EXPECT_GE(stored.uuid_high(), std::uint64_t{1} << 61);
    }
    if (config) {
      EXPECT_NE(config->uuid_low(), 0u);
      // Compares pointers, not contents: the second call has to return the instance already
      // loaded.
      EXPECT_EQ(get_config(), config);  // one shared instance
    }
    // The next case starts from nothing, as a new process would.
    release_process_singletons();
    // Releasing the singletons drops the shared configuration; otherwise the next get_config would
    // return this case's instance without looking at the file. They are made again because the
    // fixture keeps them until TearDown.
    ASSERT_EQ(create_process_singletons(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(conf_file().string() + ".tmp"));
}

// The singletons stay in place between the two calls, unlike in FileStates, so the second succeeds
// only if the first left no failed result behind.
TEST_F(ConfigLoad, FailedLoadKeepsNoInstanceAndCanBeRetried) {
  put_conf_bytes("garbage");
  EXPECT_EQ(get_config(), nullptr);
  std::filesystem::remove(conf_file());
  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->config_epoch(), 1u);
}

// With a temporary file but no dravo.conf, the load must begin a new record at epoch 1 instead of
// picking up the leftover.
TEST_F(ConfigLoad, StaleTemporaryFileIsNeverRead) {
  std::ofstream(conf_file().string() + ".tmp") << "half a record from a crash";
  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(parse_record(conf_bytes()).config_epoch(), 1u);
  EXPECT_FALSE(std::filesystem::exists(conf_file().string() + ".tmp"));
}

TEST_F(ConfigLoad, EarlierLayoutIsUpgradedAndSaved) {
  dvapi::DravoConfig old;
  old.set_config_ver(0);
  old.set_config_epoch(3);
  old.set_dravo_ver(static_cast<std::uint64_t>(parse_running_version()));
  auto& group = (*old.mutable_dg_map())[0];
  group.set_mode(dvapi::DGM_RAID5);
  (*group.mutable_virtual_drives_map())[0].set_block_num(100);
  (*old.mutable_pd_map())["nqn.test:store0"].set_flags(dvapi::PDF_USED);
  (*old.mutable_pd_id_map())[2] = "nqn.test:store0";
  put_conf_bytes(old.SerializeAsString());

  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  // The bytes from before the upgrade are kept beside the file, under the old layout's number.
  // Each map in the old record has one entry, so serializing it again gives the same bytes; with
  // more, protobuf promises no order.
  EXPECT_EQ(conf_bytes(".v0"), old.SerializeAsString());
  EXPECT_TRUE(log_.has("info Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(log_.has("info DRAVO config upgrade done"));
  const dvapi::DravoConfig stored = parse_record(conf_bytes());
  EXPECT_EQ(stored.config_ver(), 4u);
  // The whole way from layout 0 to layout 4 raises the epoch once, from 3 to 4, not once per
  // layout.
  EXPECT_EQ(stored.config_epoch(), 4u);
  EXPECT_NE(stored.uuid_low(), 0u);
  // The old layout keys drives by GUID and maps id 2 to that GUID; the upgrade joins both into one
  // entry under id 2. The added PDF_NO_METADATA keeps saves from writing a copy to the drive.
  EXPECT_EQ(stored.pd_map_v3().at(2).flags(), dvapi::PDF_USED | dvapi::PDF_NO_METADATA);
  EXPECT_NE(stored.pd_map_v3().at(2).uuid(), 0u);
  EXPECT_EQ(stored.dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
}

TEST_F(ConfigLoad, OlderServerStampIsAdjustedAndSaved) {
  dvapi::DravoConfig old = current_record();
  old.set_dravo_ver(pack_version(0, 9, 0, 5));
  auto& group = (*old.mutable_dg_map())[1];
  group.set_mode(dvapi::DGM_RAID5);
  group.set_flags(dvapi::DGF_RESYNC);
  group.set_sync_pos(4096);
  put_conf_bytes(old.SerializeAsString());

  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(log_.has("info Detected old Dravo version 0.9.0-5; upgrade Dravo version to v" +
                       version_to_string(static_cast<std::uint64_t>(parse_running_version())) + "..."));
  EXPECT_TRUE(log_.has("info DRAVO running version upgrade done"));
  const dvapi::DravoConfig stored = parse_record(conf_bytes());
  EXPECT_EQ(stored.dravo_ver(), static_cast<std::uint64_t>(parse_running_version()));
  // A resync position from an older server is not carried over: 4096 becomes 0. Stamp and position
  // together raise the epoch once, from 7 to 8.
  EXPECT_EQ(stored.dg_map().at(1).sync_pos(), 0u);
  EXPECT_EQ(stored.config_epoch(), 8u);
}

TEST_F(ConfigLoad, NewerServerStampIsKept) {
  dvapi::DravoConfig newer = current_record();
  newer.set_dravo_ver(pack_version(200, 0, 0, 1));
  put_conf_bytes(newer.SerializeAsString());
  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->dravo_ver(), pack_version(200, 0, 0, 1));
  // A stamp above the running version is neither lowered nor a reason to refuse the file, and with
  // nothing changed there is no save.
  EXPECT_EQ(conf_bytes(), newer.SerializeAsString());
  EXPECT_FALSE(log_.has("Detected old Dravo version"));
}

// A record of the earlier key forms: XOR values in the store and a plain key
// in a drive entry. Loaded and saved, the file holds sealed values only.
TEST_F(ConfigLoad, EarlierKeyFormsAreSealedBeforeAnythingIsSaved) {
  dvapi::DravoConfig old = current_record();
  old.set_config_ver(3);  // the upgrade saves at once
  // The first GUID has keys only in the key store, the second only in its drive entry, so each old
  // form is tested on its own.
  const std::string guid0 = "nqn.test:store0", guid1 = "nqn.test:store1";
  (*(*old.mutable_sed_conf()->mutable_key_map())[guid0].mutable_range_key())[0] = xor_sed_key(guid0, "key-zero");
  (*(*old.mutable_sed_conf()->mutable_key_map())[guid0].mutable_range_key())[4] = xor_sed_key(guid0, "key-four");
  auto& drive = (*old.mutable_pd_map_v3())[1];
  drive.set_guid(guid1);
  drive.set_sed_key("plain-key-one");
  put_conf_bytes(old.SerializeAsString());

  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  const std::string bytes = conf_bytes();
  for (const char* key : {"key-zero", "key-four", "plain-key-one"}) EXPECT_EQ(bytes.find(key), std::string::npos);
  const dvapi::DravoConfig stored = parse_record(bytes);
  for (const auto& [guid, ranges] : stored.sed_conf().key_map())
    for (const auto& [range, value] : ranges.range_key()) EXPECT_TRUE(value.starts_with("kek1:"));
  for (const auto& [id, entry] : stored.pd_map_v3()) EXPECT_EQ(entry.sed_key(), "");
  EXPECT_EQ(config_get_sed_key(stored, guid0, 0), "key-zero");
  EXPECT_EQ(config_get_sed_key(stored, guid0, 4), "key-four");
  // The single key of a drive entry becomes range 0 in the store.
  EXPECT_EQ(config_get_sed_key(stored, guid1, 0), "plain-key-one");
  EXPECT_EQ(config->pd_map_v3().at(1).sed_key(), "plain-key-one");  // the working copy stays
}

}  // namespace
}  // namespace store_test
