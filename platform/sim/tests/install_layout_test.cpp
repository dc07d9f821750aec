/*
 * Checks the installed folder layout by running the installers against a fresh simulated root and
 * looking at the resulting files on the host. The fixture writes small stand-alone source files
 * under the root, the tests install from them, and the results are compared by content, by file
 * identity or by resolved path. Repeated installs are covered too, since they must replace
 * installed files without touching the product's own data.
 */
#include "platform/sim/install_layout.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim/testing/fresh_root.h"

namespace {

class InstallLayoutTest : public sim_test::FreshRoot {
 protected:
  // Creates missing parent folders, so a name may contain subfolders such as "led/vendor.yaml". An
  // existing file of that name is overwritten.
  std::filesystem::path source(const std::string& name, const std::string& text) {
    const std::filesystem::path file = root_ / "sources" / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
  }

  // A file that cannot be opened reads as empty text, so a missing file shows up as a content
  // mismatch and not as an error of its own.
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
  // A program is a link to the build's file, not a copy of it.
  const std::filesystem::path program = product / "bin" / "dravo_server.exe";
  // Same file but not a symbolic link: together the two checks require a hard link.
  EXPECT_TRUE(std::filesystem::equivalent(program, root_ / "sources" / "dravo_server"));
  EXPECT_FALSE(std::filesystem::is_symlink(program));

  // Installing again replaces the files and keeps what the product wrote.
  std::ofstream(product / "conf" / "event.db") << "data";
  const std::filesystem::path build_file = root_ / "sources" / "dravo_server";
  // The rename puts a different file at the build path, while the installed hard link still refers
  // to the old one. Writing "server 2" into the existing file would show through the link, and the
  // test would pass even if the second install did nothing.
  std::filesystem::rename(source("dravo_server.new", "server 2"), build_file);  // rebuilt
  ASSERT_EQ(sim::install_product({source("catalogue.json", "{\"new\": 1}"), {build_file}}, &error), 0)
      << error;
  EXPECT_EQ(read(product / "l10n" / "en-us.json"), "{\"new\": 1}");
  EXPECT_EQ(read(program), "server 2");
  // The second install must leave conf as it was, including files it did not put there.
  EXPECT_EQ(read(product / "conf" / "event.db"), "data");
}

// Every place the product names on the machine is there once it is installed.
TEST_F(InstallLayoutTest, ThePathsTheProductUsesResolve) {
  std::string error;
  ASSERT_EQ(sim::install_product({source("catalogue.json", "{}"),
                                  {source("dravo_server", "server"), source("dravoctl", "client")}},
                                 &error), 0) << error;
  // source returns the file's path, while install_led_conf takes the folder that holds it, hence
  // parent_path.
  ASSERT_EQ(sim::install_led_conf(source("led/vendor.yaml", "vendors: {}").parent_path(), &error), 0)
      << error;
  // One of the paths uses forward slashes, so host_path has to resolve both separators.
  for (const char* path : {R"(C:\Program Files\Ostrevo\bin\dravo_server.exe)",
                           R"(C:\Program Files\Ostrevo\bin\dravoctl.exe)",
                           R"(C:\Program Files\Ostrevo\conf)", R"(C:\Program Files\Ostrevo\logs)",
                           "C:/Program Files/Ostrevo/l10n/en-us.json",
                           R"(C:\Program Files\Ostrevo\led_conf\vendor.yaml)"})
    EXPECT_TRUE(std::filesystem::exists(plat::host_path(path))) << path;
}

TEST_F(InstallLayoutTest, LedFilesAreCopiedWhole) {
  const auto product = root_ / "C" / "Program Files" / "Ostrevo";
  const std::filesystem::path led = source("led/vendor.yaml", "vendors: {}").parent_path();
  // A file one level down shows that the copy descends into subfolders.
  source("led/dravo/default.yaml", "vendor: x");
  std::string error;
  ASSERT_EQ(sim::install_led_conf(led, &error), 0) << error;
  EXPECT_EQ(read(product / "led_conf" / "vendor.yaml"), "vendors: {}");
  EXPECT_EQ(read(product / "led_conf" / "dravo" / "default.yaml"), "vendor: x");
  ASSERT_EQ(sim::install_led_conf(led, &error), 0) << error;  // again, over the first copy
  // A missing source folder gives -2, even though an earlier copy is already installed.
  EXPECT_EQ(sim::install_led_conf(root_ / "absent", &error), -2);
}

// The program list is empty, so the missing catalogue is the one thing that can fail for want of a
// source. The error text must name it, not just report the code.
TEST_F(InstallLayoutTest, AMissingFileFailsWithItsName) {
  std::string error;
  EXPECT_EQ(sim::install_product({root_ / "absent.json", {}}, &error), -2);
  EXPECT_NE(error.find("absent.json"), std::string::npos) << error;
}

}  // namespace
