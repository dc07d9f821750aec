// save_config: the atomic replace of dravo.conf and the stored form.
#include "server/store/config_store.h"
#include "server/store/tests/config_machine.h"

namespace store_test {
namespace {

class ConfigSave : public ConfigMachineTest {};

TEST_F(ConfigSave, FailedReplaceLeavesTheFileAsItWas) {
  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  const std::string before = conf_bytes();
  const std::string path = get_config_path();
  // A short write or a failed flush leaves a temporary that is not known to be
  // on the disk: it must not be renamed over the file.
  struct Case {
    const char* knob;
    plat::DWORD value;  // the knob's error, or the most bytes a short write takes
    int rc;
  };
  const Case cases[] = {
      {"file:WriteFile", plat::ERROR_IO_DEVICE, -1117},
      {"file:ShortWrite", 3, -112},
      {"file:FlushFileBuffers", plat::ERROR_IO_DEVICE, -1117},
      {"MoveFileEx", plat::ERROR_ACCESS_DENIED, -5},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    ++failures;
    machine().faults().fail_nth(c.knob, 1, c.value);
    EXPECT_EQ(save_config(*config, nullptr), c.rc);
    EXPECT_EQ(log_.count("error Failed to write config to file " + path), failures);
    EXPECT_EQ(conf_bytes(), before);
    EXPECT_EQ(parse_record(conf_bytes()).config_epoch(), 1u);
  }
  EXPECT_EQ(save_config(*config, nullptr), 0);
  EXPECT_EQ(parse_record(conf_bytes()).config_epoch(), 6u);  // every attempt raised it
  EXPECT_FALSE(std::filesystem::exists(conf_file().string() + ".tmp"));
}

TEST_F(ConfigSave, KeyWorkingCopiesStayInMemoryOnly) {
  const auto config = get_config();
  ASSERT_NE(config, nullptr);
  (*config->mutable_pd_map_v3())[0].set_sed_key("in-memory-key");
  (*config->mutable_pd_map())["G"].set_sed_key("old-map-key");
  ASSERT_EQ(save_config(*config, nullptr), 0);
  const std::string bytes = conf_bytes();
  EXPECT_EQ(bytes.find("in-memory-key"), std::string::npos);
  EXPECT_EQ(bytes.find("old-map-key"), std::string::npos);
  EXPECT_EQ(parse_record(bytes).pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(config->pd_map_v3().at(0).sed_key(), "in-memory-key");
}

}  // namespace
}  // namespace store_test
