/*
 * Checks how DravoServerConfig answers get_bool from built-in defaults, from a conf file's text
 * and from a file around its size limit. Each test runs on the fixture's fresh root, and a test
 * that needs a file writes it before it constructs the config it asks.
 */
#include "server/host/server_config.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/hw/sys/install_paths.h"

namespace {

class ServerConfigTest : public sim_test::FreshRoot {
 protected:
  void write_conf(const std::string& text) {
    // The stream creates no folders, so the parent has to exist before the file is opened; binary
    // mode keeps the rows' \r and \r\n endings as written.
    const std::filesystem::path path = plat::host_path(get_server_conf_path());
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(ServerConfigTest, WithoutFileEveryKeyKeepsItsDefault) {
  DravoServerConfig config;
  EXPECT_TRUE(config.get_bool("tcc"));
  EXPECT_TRUE(config.get_bool("hags"));
  EXPECT_TRUE(config.get_bool("hold_pd_handle"));
  EXPECT_FALSE(config.get_bool("all_auto_dblfwd"));
  EXPECT_FALSE(config.get_bool("intel_auto_dblfwd"));
  // A key without a default reads as false.
  EXPECT_FALSE(config.get_bool("no_such_key"));
}

TEST_F(ServerConfigTest, FileOverridesDefaultsLineByLine) {
  struct Case {
    const char* text;
    const char* key;
    bool expected;
  };
  // A line that counts gives the opposite of its key's default, so a skipped line shows. "tcc=yes"
  // turns a true default into false: the line is read, but "yes" does not count as true.
  const Case cases[] = {
      {"[global]\ntcc = FALSE\n", "tcc", false},
      {"[global]\r\ntcc\t=\t0\r\n", "tcc", false},
      {"[global]\rtcc=yes\r", "tcc", false},
      {"[global]\nall_auto_dblfwd=TRUE\n", "all_auto_dblfwd", true},
      {"[global]\nall_auto_dblfwd=1\n", "all_auto_dblfwd", true},
      {"tcc=false\n[global]\n", "tcc", true},                  // before any section
      {"[global]\nhags=false\nhags=true\n", "hags", false},   // first one counts
      {"[ global ]\nhold_pd_handle = off\n", "hold_pd_handle", false},
      {"[global]\n \t \n[other\n=x\nnot a pair\n#tcc=false\ntcc=false\n", "tcc", false},
      {"[global]\ntcc=false#note\n", "tcc", false},           // the "#" is part of the value
      {"[other]\ntcc=false\n", "tcc", true},
      {"[]\ntcc=false\n", "tcc", true},
  };
  for (const Case& c : cases) {
    write_conf(c.text);
    EXPECT_EQ(DravoServerConfig().get_bool(c.key), c.expected) << c.text;
  }
}

// A file at its bound is read; one byte more and it is refused whole.
TEST_F(ServerConfigTest, AFileAboveItsBoundKeepsEveryDefault) {
  const std::string switches = "[global]\ntcc=false\n";
  // The 2 stands for "#" and the final newline, which makes the file exactly kMaxServerConfBytes
  // long; the next write subtracts 1 and is one byte longer.
  write_conf(switches + "#" + std::string(kMaxServerConfBytes - switches.size() - 2, 'x') + "\n");
  EXPECT_FALSE(DravoServerConfig().get_bool("tcc"));
  write_conf(switches + "#" + std::string(kMaxServerConfBytes - switches.size() - 1, 'x') + "\n");
  EXPECT_TRUE(DravoServerConfig().get_bool("tcc"));
}

}  // namespace
