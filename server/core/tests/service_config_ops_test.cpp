// The LED and SED-key settings through ConfigEdit, ConfigDescribe and
// ConfigDelete on a started core: what is stored, what is answered, and that
// no key text reaches the file or the log.
#include <filesystem>
#include <string>

#include "server/core/tests/misc_ops_machine.h"
#include "server/store/sed_key_store.h"

namespace misc_test {
namespace {

constexpr const char* kGuid = "nqn.test:sed-drive";
constexpr const char* kKey0 = "range-zero-secret";
constexpr const char* kKey1 = "range-one-secret";

class ConfigOps : public MiscOpsTest {
 protected:
  grpc::Status edit_sed(DravoService& service, const std::map<std::uint32_t, std::string>& keys) {
    dvapi::ConfigEditRequest request;
    request.set_type(dvapi::CT_SED);
    auto& ranges = *(*request.mutable_sed_conf()->mutable_key_map())[kGuid].mutable_range_key();
    for (const auto& [range, key] : keys) ranges[range] = key;
    dvapi::ConfigEditReply reply;
    return service.ConfigEdit(request, reply);
  }
  grpc::Status delete_sed(DravoService& service, std::uint32_t flags, const std::string& guid) {
    dvapi::ConfigDeleteRequest request;
    request.set_type(dvapi::CT_SED);
    request.mutable_sed_req()->set_flags(flags);
    request.mutable_sed_req()->set_guid(guid);
    request.mutable_sed_req()->set_range(1);  // never read: range 0 is looked up
    dvapi::ConfigDeleteReply reply;
    return service.ConfigDelete(request, reply);
  }
  dvapi::ConfigDescribeReply describe(DravoService& service, int type, grpc::Status& status) {
    dvapi::ConfigDescribeRequest request;
    request.set_type(static_cast<dvapi::ConfigType>(type));
    dvapi::ConfigDescribeReply reply;
    status = service.ConfigDescribe(request, reply);
    return reply;
  }
};

// Steps: keys for ranges 0 and 1 of one GUID; describe names the GUID once;
// neither key is in dravo.conf or the log; delete removes range 0 only; a
// second delete finds none; flags 1 empties the store.
TEST_F(ConfigOps, SedKeysAreStoredSealedAndDescribedByGuid) {
  DravoService& service = started();
  ASSERT_TRUE(edit_sed(service, {{0, kKey0}, {1, kKey1}}).ok());
  EXPECT_EQ(config_get_sed_key(*get_config(), kGuid, 0), kKey0);
  EXPECT_EQ(config_get_sed_key(*get_config(), kGuid, 1), kKey1);
  grpc::Status status;
  dvapi::ConfigDescribeReply reply = describe(service, dvapi::CT_SED, status);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(reply.sed_reply().guids_size(), 1);
  EXPECT_EQ(reply.sed_reply().guids(0), kGuid);
  EXPECT_EQ(stored_config().sed_conf().key_map().count(kGuid), 1u) << "committed";
  for (const char* key : {kKey0, kKey1}) {
    EXPECT_EQ(conf_bytes().find(key), std::string::npos) << key;
    EXPECT_FALSE(log_.has(key)) << key;
  }

  ASSERT_TRUE(delete_sed(service, 0, kGuid).ok());
  EXPECT_FALSE(config_has_sed_key(*get_config(), kGuid, 0));
  EXPECT_TRUE(config_has_sed_key(*get_config(), kGuid, 1));
  const std::string file = conf_bytes();
  expect_status(delete_sed(service, 0, kGuid), grpc::StatusCode::NOT_FOUND,
                std::string(kGuid) + " not found in SED key map");
  EXPECT_EQ(conf_bytes(), file) << "a refusal changes nothing";

  ASSERT_TRUE(delete_sed(service, 1, "").ok());
  EXPECT_TRUE(stored_config().sed_conf().key_map().empty());
  reply = describe(service, dvapi::CT_SED, status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(reply.value_case(), dvapi::ConfigDescribeReply::VALUE_NOT_SET);
  EXPECT_TRUE(delete_sed(service, 1, "").ok()) << "flags 1 on an empty store";
}

TEST_F(ConfigOps, ADeleteWithoutItsRequestLooksUpTheEmptyGuid) {
  DravoService& service = started();
  dvapi::ConfigDeleteRequest request;
  request.set_type(dvapi::CT_SED);
  dvapi::ConfigDeleteReply reply;
  expect_status(service.ConfigDelete(request, reply), grpc::StatusCode::NOT_FOUND,
                " not found in SED key map");
}

// A key that cannot be sealed would be lost at the next start: the edit is
// refused whole and the earlier key stays.
TEST_F(ConfigOps, AKeyThatCannotBeSealedRefusesTheEdit) {
  DravoService& service = started();
  ASSERT_TRUE(edit_sed(service, {{0, kKey0}}).ok());
  const std::string file = conf_bytes();
  std::filesystem::remove(root_ / "dpapi" / "machine.key");
  std::filesystem::create_directories(root_ / "dpapi" / "machine.key");
  expect_status(edit_sed(service, {{0, kKey1}, {1, kKey1}}), grpc::StatusCode::INTERNAL,
                std::string("Failed to store SED key of ") + kGuid);
  EXPECT_EQ(log_.count(std::string("error ConfigEdit: Failed to store SED key of ") + kGuid), 1);
  EXPECT_EQ(conf_bytes(), file);
  EXPECT_FALSE(config_has_sed_key(*get_config(), kGuid, 1));
  EXPECT_FALSE(log_.has(kKey1));
}

// Steps: edit an LED configuration; describe gives it back as stored; delete
// turns LED control off and removes it; describe then answers 5.
TEST_F(ConfigOps, AnLedConfigurationReadsBackUntilDeleted) {
  DravoService& service = started();
  dvapi::ConfigEditRequest request;
  request.set_type(dvapi::CT_LED);
  dvapi::LedConfig& led = *request.mutable_led_conf();
  led.set_vendor("Sim Vendor");
  led.set_product("Sim Chassis");
  led.add_led_bdf(0x2100);
  led.set_slot_id_offset(3);
  dvapi::ConfigEditReply edited;
  ASSERT_TRUE(service.ConfigEdit(request, edited).ok());
  EXPECT_EQ(stored_config().led_conf().vendor(), "Sim Vendor");

  grpc::Status status;
  const dvapi::ConfigDescribeReply reply = describe(service, dvapi::CT_LED, status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(reply.led_conf().SerializeAsString(), led.SerializeAsString());

  dvapi::ConfigDeleteRequest remove;
  remove.set_type(dvapi::CT_LED);
  dvapi::ConfigDeleteReply removed;
  ASSERT_TRUE(service.ConfigDelete(remove, removed).ok());
  EXPECT_FALSE(stored_config().has_led_conf());
  describe(service, dvapi::CT_LED, status);
  expect_status(status, grpc::StatusCode::NOT_FOUND, "LED config does not exist");
}

// Steps: edits whose special_pattern map holds a key outside the pattern
// enum, beside a valid one; each is refused naming the field and the key, and
// neither dravo.conf nor the stored LED settings change.
TEST_F(ConfigOps, SpecialPatternKeysOutsideThePatternsAreRefused) {
  DravoService& service = started();
  const std::string file = conf_bytes();
  for (const int key : {7, -1, 60000}) {
    SCOPED_TRACE(key);
    dvapi::ConfigEditRequest request;
    request.set_type(dvapi::CT_LED);
    dvapi::LedConfig& led = *request.mutable_led_conf();
    led.set_vendor("Sim Vendor");
    (*led.mutable_special_pattern())[dvapi::LP_LOCATE].add_pattern_steps()->set_ms(100);
    (*led.mutable_special_pattern())[key].add_pattern_steps()->set_ms(100);
    dvapi::ConfigEditReply edited;
    expect_status(service.ConfigEdit(request, edited), grpc::StatusCode::INVALID_ARGUMENT,
                  "Invalid special_pattern key: " + std::to_string(key));
  }
  EXPECT_EQ(conf_bytes(), file);
  EXPECT_FALSE(stored_config().has_led_conf());
}

// Type 2 and any other number: all three refuse, nothing is written, nothing logged.
TEST_F(ConfigOps, OtherTypesAreRefusedWithoutAChange) {
  DravoService& service = started();
  const std::string file = conf_bytes();
  const std::size_t errors = log_.messages_from(spdlog::level::warn).size();
  for (const int type : {2, 7}) {
    SCOPED_TRACE(type);
    const std::string text = "Unknown config type: " + std::to_string(type);
    dvapi::ConfigEditRequest edit;
    edit.set_type(static_cast<dvapi::ConfigType>(type));
    edit.mutable_sed_conf();
    dvapi::ConfigEditReply edited;
    expect_status(service.ConfigEdit(edit, edited), grpc::StatusCode::NOT_FOUND, text);
    grpc::Status status;
    describe(service, type, status);
    expect_status(status, grpc::StatusCode::NOT_FOUND, text);
    dvapi::ConfigDeleteRequest remove;
    remove.set_type(static_cast<dvapi::ConfigType>(type));
    dvapi::ConfigDeleteReply removed;
    expect_status(service.ConfigDelete(remove, removed), grpc::StatusCode::NOT_FOUND, text);
  }
  EXPECT_EQ(conf_bytes(), file);
  EXPECT_EQ(log_.messages_from(spdlog::level::warn).size(), errors);
}

}  // namespace
}  // namespace misc_test
