// The self-encrypting-drive key store: sealed values, the earlier XOR form,
// and what a value moved to another drive or range reads as.
#include "server/store/base64_text.h"
#include "server/store/sed_key_store.h"
#include "server/store/tests/config_machine.h"

namespace store_test {
namespace {

const std::string kGuid = "nqn.test:store0";

class SedKeyStore : public ConfigMachineTest {
 protected:
  // Gives direct access to the raw stored text, for planting values as well as reading them. The
  // map operators insert what is missing, so merely looking at an absent range creates an empty
  // entry; absence has to be tested with config_has_sed_key.
  std::string& stored(const std::string& guid, std::uint32_t range) {
    return (*(*config_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range];
  }

  dvapi::DravoConfig config_;
};

TEST_F(SedKeyStore, EveryKeyLengthRoundTripsSealed) {
  // The guid has 15 characters, so lengths run from 0 to 24: the empty key, keys shorter than the
  // guid and keys longer than it.
  for (std::size_t length = 0; length <= kGuid.size() + 9; ++length) {
    std::string key;
    for (std::size_t i = 0; i < length; ++i) key += static_cast<char>('a' + i % 26);
    SCOPED_TRACE(length);
    ASSERT_EQ(config_set_sed_key(config_, kGuid, 3, key), 0);
    ASSERT_TRUE(config_has_sed_key(config_, kGuid, 3));
    const std::string& value = stored(kGuid, 3);
    EXPECT_TRUE(value.starts_with("kek1:"));
    // The first five characters are the prefix; what follows must be valid base64.
    EXPECT_TRUE(base64_decode(value.substr(5)).has_value());
    if (length >= 3) {
      // The plain key must not show in the stored text. Shorter keys are left out because one or
      // two letters can turn up in base64 by chance, and an empty text is found in any string.
      EXPECT_EQ(value.find(key), std::string::npos);
    }
    EXPECT_EQ(config_get_sed_key(config_, kGuid, 3), key);
  }
  EXPECT_TRUE(log_.messages_from(spdlog::level::warn).empty());
}

TEST_F(SedKeyStore, RemovalKeepsTheEntryWhileAnotherRangeHasAKey) {
  ASSERT_EQ(config_set_sed_key(config_, kGuid, 0, "zero"), 0);
  ASSERT_EQ(config_set_sed_key(config_, kGuid, 1, "one"), 0);
  config_remove_sed_key(config_, kGuid, 0);
  EXPECT_FALSE(config_has_sed_key(config_, kGuid, 0));
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 0), std::nullopt);
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 1), "one");
  config_remove_sed_key(config_, kGuid, 1);
  // Removing the last range takes the drive's whole entry with it, not just the range.
  EXPECT_EQ(config_.sed_conf().key_map().count(kGuid), 0u);
  config_remove_sed_key(config_, "nqn.none", 0);  // nothing there: no change
  config_remove_sed_key(config_, kGuid, 0);
  EXPECT_TRUE(config_.sed_conf().key_map().empty());
}

TEST_F(SedKeyStore, ValueMovedToAnotherDriveOrRangeReadsAsNoKey) {
  const std::string key = "very-secret-key";
  ASSERT_EQ(config_set_sed_key(config_, kGuid, 0, key), 0);
  const std::string value = stored(kGuid, 0);
  // A sealed value is bound to its guid and range, so the same text opens only where it was
  // sealed. The third planted value has the right prefix but does not decode.
  stored("nqn.test:store1", 0) = value;
  stored(kGuid, 5) = value;
  stored(kGuid, 6) = "kek1:not*base64";
  EXPECT_EQ(config_get_sed_key(config_, "nqn.test:store1", 0), std::nullopt);
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 5), std::nullopt);
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 6), std::nullopt);
  EXPECT_EQ(stored(kGuid, 5), value);  // kept as it was
  const auto errors = log_.messages_from(spdlog::level::err);
  // One error for each refused read, in the order of the reads, so the first names the foreign
  // drive.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("nqn.test:store1"), std::string::npos);
  for (const std::string& line : errors) {
    EXPECT_EQ(line.find(key), std::string::npos);
    // Neither the plain key nor the start of the sealed text after its prefix may reach the log.
    EXPECT_EQ(line.find(value.substr(5, 12)), std::string::npos);
  }
}

TEST_F(SedKeyStore, FailedSealStoresNothing) {
  ASSERT_EQ(config_set_sed_key(config_, kGuid, 0, "old"), 0);
  // A key-encryption key that cannot be read makes every seal fail.
  std::filesystem::remove(root_ / "dpapi" / "machine.key");
  // A folder now has the file's name, so the path exists but cannot be read as a key file.
  std::filesystem::create_directories(root_ / "dpapi" / "machine.key");
  // A copy, not a reference; otherwise the later comparison would hold the value against itself.
  const std::string before = stored(kGuid, 0);
  EXPECT_LT(config_set_sed_key(config_, kGuid, 0, "new-key"), 0);
  EXPECT_LT(config_set_sed_key(config_, kGuid, 1, "new-key"), 0);
  EXPECT_EQ(stored(kGuid, 0), before);
  // A failed first seal must not leave an empty entry that would count as a key.
  EXPECT_FALSE(config_has_sed_key(config_, kGuid, 1));
  EXPECT_TRUE(log_.has("Failed to seal the SED key of nqn.test:store0"));
  EXPECT_FALSE(log_.has("new-key"));
}

TEST_F(SedKeyStore, EarlierXorForm) {
  // Byte i is combined with guid[L - 1 - (i mod L)]: key byte L meets guid[L - 1] again.
  const std::string guid = "abc";
  const std::string key = "ABCDE";
  const std::string xored = xor_sed_key(guid, key);
  ASSERT_EQ(xored.size(), key.size());
  // With a guid of length 3, key bytes 0, 1 and 2 meet c, b and a, and byte 3 starts over at c.
  EXPECT_EQ(xored[0], 'A' ^ 'c');
  EXPECT_EQ(xored[2], 'C' ^ 'a');
  EXPECT_EQ(xored[3], 'D' ^ 'c');
  // Applying the same XOR twice gives the key back, so one function serves both directions. An
  // empty guid leaves the key unchanged.
  EXPECT_EQ(xor_sed_key(guid, xored), key);
  EXPECT_EQ(xor_sed_key("", key), key);
  EXPECT_EQ(xor_sed_key(guid, ""), "");
  // A stored value without the kek1: prefix is read as the XOR form.
  stored(kGuid, 0) = xor_sed_key(kGuid, "legacy");
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 0), "legacy");
}

TEST_F(SedKeyStore, ResealTurnsEarlierFormsIntoSealedValues) {
  stored(kGuid, 0) = xor_sed_key(kGuid, "xor-zero");
  stored(kGuid, 2) = xor_sed_key(kGuid, "xor-two");
  ASSERT_EQ(config_set_sed_key(config_, "nqn.test:store1", 0, "sealed"), 0);
  const std::string already = stored("nqn.test:store1", 0);
  // Here the map key is a number and the guid sits inside the entry. The drive's plain key is
  // taken over as range 0 of that guid.
  auto& with_key = (*config_.mutable_pd_map_v3())[4];
  with_key.set_guid("nqn.test:store2");
  with_key.set_sed_key("plain-v3");
  auto& covered = (*config_.mutable_pd_map_v3())[5];
  covered.set_guid(kGuid);
  // The store already has range 0 for this guid, and that value wins over the one in the drive
  // entry, as the check for xor-zero shows.
  covered.set_sed_key("ignored: the store has range 0");
  (*config_.mutable_pd_map())["nqn.test:store3"].set_sed_key("plain-old");

  EXPECT_EQ(reseal_earlier_sed_keys(config_), 0);
  for (const auto& [guid, ranges] : config_.sed_conf().key_map())
    for (const auto& [range, value] : ranges.range_key()) EXPECT_TRUE(value.starts_with("kek1:")) << guid;
  // Unchanged to the byte, so a value that is already sealed is not sealed again.
  EXPECT_EQ(stored("nqn.test:store1", 0), already);
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 0), "xor-zero");
  EXPECT_EQ(config_get_sed_key(config_, kGuid, 2), "xor-two");
  EXPECT_EQ(config_get_sed_key(config_, "nqn.test:store2", 0), "plain-v3");
  EXPECT_EQ(config_get_sed_key(config_, "nqn.test:store3", 0), "plain-old");
  EXPECT_EQ(config_.pd_map_v3().at(4).sed_key(), "plain-v3");  // the working copy stays
}

TEST(Base64Text, RoundTripsAndRefusesOtherTexts) {
  // The texts cover two, one and no padding characters. The last needs an explicit length of 3,
  // since a plain literal would end at its leading zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  // In turn: a length that is no multiple of four, too much padding, padding before the end, a
  // character outside the alphabet, and padding at the start.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace store_test
