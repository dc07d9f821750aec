// The proto3 encoding rules that stored records and the peer program rely on.
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

#include "dravoapi_async.pb.h"
#include "dravoapi_private.pb.h"
#include "dravoapi_public.pb.h"

namespace {

namespace pb = google::protobuf;

// Building from iterators keeps zero bytes, at which a plain string literal passed as a C string
// would end. Taking unsigned char lets values such as 0xff stand in braces without a narrowing
// error.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Scalars, strings and enums without presence are left out when they hold their default, even
// after an explicit set, so DGM_UNKNOWN must be 0. A submessage has presence and is written even
// when empty.
TEST(WireRules, DefaultsAreNotWrittenButPresentMessagesAre) {
  dvapi::DriveGroupConfig dg;
  dg.set_dg_id(0);
  dg.set_name("");
  dg.set_mode(dvapi::DGM_UNKNOWN);
  dg.set_sync_pos(0);
  EXPECT_EQ(dg.SerializeAsString(), "");

  dvapi::DravoConfig empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_led_conf());

  // An empty LED configuration is still a stored one: field 6, length 0.
  dvapi::DravoConfig cfg;
  cfg.mutable_led_conf();
  // The tag is 6 << 3 | 2 = 0x32, where 2 is the length-delimited wire type.
  EXPECT_EQ(cfg.SerializeAsString(), bytes({0x32, 0x00}));
  dvapi::DravoConfig back;
  ASSERT_TRUE(back.ParseFromString(cfg.SerializeAsString()));
  EXPECT_TRUE(back.has_led_conf());
}

// Tags are number << 3 | wire type: 7 << 3 | 0 is 0x38, and 99 << 3 | 2 is 794, written as the
// varint 0x9a 0x06 (26 + 6 * 128).
TEST(WireRules, UnknownFieldsSurviveLoadAndSaveBehindTheKnownOnes) {
  dvapi::DravoConfig known;
  known.set_config_ver(4);
  known.set_config_epoch(9);
  // A newer record: field 7 (not declared here) as a varint, field 99 as bytes "abc".
  const std::string unknown = bytes({0x38, 0x05, 0x9a, 0x06, 0x03, 'a', 'b', 'c'});
  // The unknown fields go first here, so the final comparison shows that saving moves them behind
  // the known ones.
  const std::string stored = unknown + known.SerializeAsString();

  dvapi::DravoConfig loaded;
  ASSERT_TRUE(loaded.ParseFromString(stored));
  EXPECT_EQ(loaded.config_ver(), 4u);
  EXPECT_EQ(loaded.GetReflection()->GetUnknownFields(loaded).field_count(), 2);
  // Changing a known field between load and save shows that an edit does not cost the record its
  // unknown fields.
  loaded.set_config_epoch(10);

  known.set_config_epoch(10);
  EXPECT_EQ(loaded.SerializeAsString(), known.SerializeAsString() + unknown);
}

// Parses the bytes of one message type as the other, which works as long as the fields read here
// share their numbers and wire types. The last comparison covers nqn_ns_wwids as well, so that
// entry must survive the trip through NVMeoFTarget.
TEST(WireRules, StoredRemoteTargetReadsAsTargetInfoAndBack) {
  dvapi::NVMeoFTargetInfo info;
  info.set_target_id(-3);
  info.set_trans_type("tcp");
  info.set_trans_addr("10.0.0.1");
  info.set_addr_fam("ipv4");
  info.set_srvc_id("4420");
  info.set_uuid(0x123456789abcdef0ull);
  (*info.mutable_nqn_ns_wwids())["nqn.2014-08.org.example:a"].add_wwids("eui.01");

  dvapi::NVMeoFTarget stored;
  ASSERT_TRUE(stored.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(stored.target_id(), -3);
  EXPECT_EQ(stored.trans_addr(), "10.0.0.1");
  EXPECT_EQ(stored.srvc_id(), "4420");
  EXPECT_EQ(stored.uuid(), 0x123456789abcdef0ull);

  dvapi::NVMeoFTargetInfo again;
  ASSERT_TRUE(again.ParseFromString(stored.SerializeAsString()));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(again, info));
}

// Returns the message after one save and load. A failed parse is recorded but does not stop the
// caller, because ASSERT cannot return a value.
template <typename Message>
Message round_trip(const Message& m) {
  Message out;
  EXPECT_TRUE(out.ParseFromString(m.SerializeAsString()));
  return out;
}

// Proto3 enums are open: a number with no declared name stays in the field, singular or repeated,
// and is not moved to the unknown fields.
TEST(WireRules, EnumsKeepUndeclaredNumbers) {
  dvapi::LedPairState pair;
  pair.set_pwr(static_cast<dvapi::LedState>(7));
  EXPECT_EQ(round_trip(pair).pwr(), 7);

  dvapi::ResourceChangeInfo notice;
  notice.add_types(dvapi::DRAVO_CC);
  notice.add_types(static_cast<dvapi::ResourceType>(9));  // the gap between 8 and 10
  const auto back = round_trip(notice);
  // Must stop the test on a mismatch, because the next line reads index 1.
  ASSERT_EQ(back.types_size(), 2);
  EXPECT_EQ(back.types(1), 9);

  dvapi::DdevStatus status;
  status.add_throttle_reasons(static_cast<dvapi::ThrottleReason>(42));
  EXPECT_EQ(round_trip(status).throttle_reasons(0), 42);
}

// Repeated numbers are written packed and read in either form.
struct PackedCase {
  const char* name;
  std::string packed;
  std::string unpacked;
};

// A packed field is one tag, a byte length and the values; field 4 has tag 0x22 packed and 0x20
// before each value unpacked. A zero in a repeated field is still written, as DRAVO_PD shows. The
// -1 takes ten bytes, so with the one byte for 5 the packed length is 0x0b.
TEST(WireRules, RepeatedNumbersArePackedAndReadEitherWay) {
  dvapi::CCConfig cc;
  cc.add_excluded_dgs(1);
  cc.add_excluded_dgs(3);
  dvapi::ResourceChangeInfo notice;
  notice.add_types(dvapi::DRAVO_PD);
  notice.add_types(dvapi::DRAVO_CC);
  dvapi::PhysicalDriveCreateParameter create;
  create.add_pd_ids(-1);
  create.add_pd_ids(5);

  const std::vector<std::pair<const pb::Message*, PackedCase>> cases = {
      {&cc, {"CCConfig.excluded_dgs", bytes({0x22, 0x02, 0x01, 0x03}),
             bytes({0x20, 0x01, 0x20, 0x03})}},
      {&notice, {"ResourceChangeInfo.types", bytes({0x0a, 0x02, 0x00, 0x08}),
                 bytes({0x08, 0x00, 0x08, 0x08})}},
      {&create, {"PhysicalDriveCreateParameter.pd_ids",
                 bytes({0x22, 0x0b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x05}),
                 bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x20, 0x05})}},
  };
  for (const auto& [message, c] : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message->SerializeAsString(), c.packed);
    // New makes an empty message of the same concrete type, so one loop serves all three message
    // types.
    std::unique_ptr<pb::Message> parsed(message->New());
    ASSERT_TRUE(parsed->ParseFromString(c.unpacked));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*parsed, *message));
  }
}

// Each entry is a five-byte submessage holding key field 1 and value field 2. Parsing puts them
// into the map in wire order, so "b" overwrites "a".
TEST(WireRules, MapKeyTwiceOnTheWireKeepsTheLastValue) {
  // pd_id_map (field 2) entries {1: "a"} and {1: "b"}.
  const std::string wire = bytes({0x12, 0x05, 0x08, 0x01, 0x12, 0x01, 'a',
                                  0x12, 0x05, 0x08, 0x01, 0x12, 0x01, 'b'});
  dvapi::DravoConfig cfg;
  ASSERT_TRUE(cfg.ParseFromString(wire));
  ASSERT_EQ(cfg.pd_id_map().size(), 1u);
  EXPECT_EQ(cfg.pd_id_map().at(1), "b");
}

// Collects what the protobuf library logs while it is installed.
class ProtobufLog {
 public:
  // The handler is global to the process and is swapped for the lifetime of this object. The lines
  // are cleared here, so each instance starts empty; two alive at once would share one list.
  ProtobufLog() { previous_ = pb::SetLogHandler(&ProtobufLog::record); lines().clear(); }
  ~ProtobufLog() { pb::SetLogHandler(previous_); }
  // Static because a protobuf log handler is a plain function pointer and has no object to store
  // into.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }

 private:
  static void record(pb::LogLevel level, const char*, int, const std::string& message) {
    // Lower levels are dropped, so a warning cannot disturb a test that counts the errors.
    if (level >= pb::LOGLEVEL_ERROR) lines().push_back(message);
  }
  pb::LogHandler* previous_;
};

// A string (map keys and values included) holding invalid UTF-8 makes the whole parse fail;
// a bytes field carries anything.
struct ParseCase {
  // Supplies the concrete type through New; the default instance itself is not changed.
  const pb::Message* prototype;
  std::string wire;
  bool parses;
};

// Covers a plain string, a repeated string, a map key and a map value, each holding a byte that no
// UTF-8 text contains. The last case puts 0xff into field 7 of MDPhysicalDrive and must parse, as
// that field is bytes.
TEST(WireRules, InvalidUtf8InAStringFailsTheWholeParse) {
  const std::vector<ParseCase> cases = {
      {&dvapi::NVMeoFTarget::default_instance(), bytes({0x12, 0x01, 0xff}), false},
      {&dvapi::HotsparePDs::default_instance(), bytes({0x0a, 0x02, 'n', 0xfe}), false},
      {&dvapi::SedConfig::default_instance(), bytes({0x0a, 0x05, 0x0a, 0x01, 0xff, 0x12, 0x00}),
       false},
      {&dvapi::SedKey::default_instance(), bytes({0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 0xff}),
       false},
      {&dvapi::MDPhysicalDrive::default_instance(), bytes({0x3a, 0x01, 0xff}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prototype->GetDescriptor()->full_name());
    // Keeps the expected parse errors out of the test output.
    ProtobufLog quiet;
    std::unique_ptr<pb::Message> m(c.prototype->New());
    EXPECT_EQ(m->ParseFromString(c.wire), c.parses);
  }
}

// Serializing such a string still writes its bytes, and logs one error naming the field.
TEST(WireRules, InvalidUtf8IsWrittenAndLoggedWithTheFieldName) {
  dvapi::NVMeoFTarget target;
  target.set_trans_type("\xff");
  dvapi::SedConfig sed;
  (*sed.mutable_key_map())["\xff"];
  const std::vector<std::pair<const pb::Message*, std::string>> cases = {
      {&target, "dvapi.NVMeoFTarget.trans_type"},
      {&sed, "dvapi.SedConfig.KeyMapEntry.key"},
  };
  for (const auto& [message, field_name] : cases) {
    SCOPED_TRACE(field_name);
    ProtobufLog log;
    std::string out;
    EXPECT_TRUE(message->SerializeToString(&out));
    // The error is only logged: serialization returns true and the raw byte is in the output,
    // although parsing that output would fail.
    EXPECT_NE(out.find('\xff'), std::string::npos);
    // Stops here on a mismatch, since the next check reads the first line.
    ASSERT_EQ(ProtobufLog::lines().size(), 1u);
    EXPECT_NE(ProtobufLog::lines()[0].find(field_name), std::string::npos)
        << ProtobufLog::lines()[0];
  }
}

}  // namespace
