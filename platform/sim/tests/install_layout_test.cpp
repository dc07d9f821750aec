#include "platform/sim/install_layout.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"

namespace {

class InstallLayoutTest : public sim_test::FreshRoot {
 protected:
  std::filesystem::path source(const std::string& name, const std::string& text) {
    const std::filesystem::path file = root_ / "sources" / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
  }

  static std::string read(const std::filesystem::path& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
  }
};

TEST_F(InstallLayoutTest, LaysOutFoldersCatalogueAndPrograms) {
  const auto product = root_ / "C" / "Program Files" / "Ostrevo";
  EXPECT_EQ(sim::product_dir(), product);
  std::string error;
  ASSERT_EQ(sim::install_product({source("catalogue.json", "{}"), {source("dravo_server", "server")}},
                                 &error), 0) << error;
  for (const char* folder : {"conf", "l10n", "logs"})
    EXPECT_TRUE(std::filesystem::is_directory(product / folder)) << folder;
  EXPECT_EQ(read(product / "l10n" / "en-us.json"), "{}");
  EXPECT_EQ(read(product / "dravo_server"), "server");
  EXPECT_NE(std::filesystem::status(product / "dravo_server").permissions() &
                std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);

  // Installing again replaces the files and keeps what the product wrote.
  std::ofstream(product / "conf" / "event.db") << "data";
  ASSERT_EQ(sim::install_product({source("catalogue.json", "{\"new\": 1}"), {}}, &error), 0) << error;
  EXPECT_EQ(read(product / "l10n" / "en-us.json"), "{\"new\": 1}");
  EXPECT_EQ(read(product / "conf" / "event.db"), "data");
}

TEST_F(InstallLayoutTest, LedFilesAreCopiedWhole) {
  const auto product = root_ / "C" / "Program Files" / "Ostrevo";
  const std::filesystem::path led = source("led/vendor.yaml", "vendors: {}").parent_path();
  source("led/dravo/default.yaml", "vendor: x");
  std::string error;
  ASSERT_EQ(sim::install_led_conf(led, &error), 0) << error;
  EXPECT_EQ(read(product / "led_conf" / "vendor.yaml"), "vendors: {}");
  EXPECT_EQ(read(product / "led_conf" / "dravo" / "default.yaml"), "vendor: x");
  ASSERT_EQ(sim::install_led_conf(led, &error), 0) << error;  // again, over the first copy
  EXPECT_EQ(sim::install_led_conf(root_ / "absent", &error), -2);
}

TEST_F(InstallLayoutTest, AMissingFileFailsWithItsName) {
  std::string error;
  EXPECT_EQ(sim::install_product({root_ / "absent.json", {}}, &error), -2);
  EXPECT_NE(error.find("absent.json"), std::string::npos) << error;
}

}  // namespace
