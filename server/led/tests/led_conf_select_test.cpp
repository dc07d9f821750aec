/*
 * Follows the choice of an LED config file from the machine's identity to the loaded message. The
 * manufacturer selects a folder through vendor.yaml, and in that folder either the default file or
 * a product match is taken, the latter by file name or through a subfolder's index.yaml. Tests
 * write these files into the config folder, run against simulated WMI and processor data, and
 * compare return codes, paths and log lines. Files are often rewritten between calls, which works
 * because each call reads them again.
 */
#include "server/led/led_conf_select.h"

#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32_wmi.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/log_capture.h"
#include "server/led/led_config_file.h"
#include "server/led/led_manager.h"
#include "server/led/system_identity.h"
#include "server/led/tests/led_machine.h"

namespace {

// Maps the manufacturer that the simulated machine reports to the folder "dravo", which the later
// tests fill.
constexpr const char* kVendors = "vendors:\n  dravo: [\"Dravo Systems\"]\n";

class LedConfSelectTest : public led_test::LedMachineTest {
 protected:
  // The folder name and the relative path are simply joined, so get_led_conf_dir must end in a
  // separator.
  void conf(const std::string& relative, const std::string& text) {
    write_file(get_led_conf_dir() + relative, text);
  }
  std::string in_conf(const std::string& relative) { return get_led_conf_dir() + relative; }
  int product(std::string& path) { return select_led_config(driver_, path, false); }

  hw_test::LogCapture log_;
};

TEST_F(LedConfSelectTest, VendorLookup) {
  struct Case {
    const char* manufacturer;
    int rc;
    const char* folder;
  } cases[] = {
      {"Dravo Systems", 0, "alpha"}, {"Dravo Systems ", -2, ""}, {"dravo systems", -2, ""}, {"Other", -2, ""}};
  // Two folders list one manufacturer: the name that sorts first wins.
  conf("vendor.yaml", "vendors:\n  zulu: [\"Dravo Systems\"]\n  alpha: [\"Other Co\", \"Dravo Systems\"]\n");
  // The comparison is exact: a trailing space or another case is enough for -2, and the folder
  // name then stays empty.
  for (const Case& c : cases) {
    std::string folder;
    EXPECT_EQ(lookup_led_vendor(folder, c.manufacturer), c.rc) << c.manufacturer;
    EXPECT_EQ(folder, c.folder) << c.manufacturer;
  }
  EXPECT_TRUE(log_.has("info Not a LED supported vendor \"Dravo Systems \""));
  conf("vendor.yaml", "vendors: [\n");
  std::string folder;
  // A list that cannot be parsed gives -5, distinct from the -2 of a manufacturer that is not
  // listed.
  EXPECT_EQ(lookup_led_vendor(folder, "Dravo Systems"), -5);
}

TEST_F(LedConfSelectTest, MissingFolderIsNoVendor) {
  std::string path;
  EXPECT_EQ(select_led_config(driver_, path, true), -2);
  EXPECT_TRUE(log_.has("info Missing vendor list in"));
}

TEST_F(LedConfSelectTest, DefaultFile) {
  conf("vendor.yaml", kVendors);
  std::string path;
  conf("dravo\\DS-1000.yaml", "");
  // A product file does not stand in for the missing default file.
  EXPECT_EQ(select_led_config(driver_, path, true), -2);
  conf("dravo\\default.yaml", "");
  EXPECT_EQ(select_led_config(driver_, path, true), 0);
  EXPECT_EQ(path, in_conf("dravo\\default.yaml"));
}

TEST_F(LedConfSelectTest, ProductFileByNameInListingOrder) {
  conf("vendor.yaml", kVendors);
  conf("dravo\\default.yaml", "");
  conf("dravo\\DS-2000.yaml", "");
  conf("dravo\\ds-1000.yaml", "");  // byte-exact: not the product's name
  conf("dravo\\notes.txt", "");
  std::string path;
  // None of the four names fits DS-1000: the product name must contain the file's stem, case
  // included.
  EXPECT_EQ(product(path), -2);
  // "S-10" occurs inside "DS-1000", so part of the product name is enough for a file to be chosen.
  conf("dravo\\S-10.yaml", "");
  EXPECT_EQ(product(path), 0);
  EXPECT_EQ(path, in_conf("dravo\\S-10.yaml"));
}

// "DS" sorts before "DS-1000.yaml": the folder is tried first and its answer stands.
TEST_F(LedConfSelectTest, ProductFolderBeforeFile) {
  conf("vendor.yaml", kVendors);
  conf("dravo\\DS-1000.yaml", "");
  // The expression matches the machine's version A00, and the entry's key becomes the file name.
  // ds_a01.yaml is never written here: selection returns the path without needing the file.
  conf("dravo\\DS\\index.yaml", "index:\n  ds_a01:\n    sysinfo: {product_version: \"A0[0-9]\"}\n");
  std::string path;
  EXPECT_EQ(product(path), 0);
  EXPECT_EQ(path, in_conf("dravo\\DS\\ds_a01.yaml"));
  conf("dravo\\DS\\index.yaml", "index:\n  ds_b:\n    sysinfo: {product_version: \"B.*\"}\n");
  // Cleared so that the check below shows that a failed selection leaves the path alone.
  path.clear();
  // DS-1000.yaml would fit, but a folder whose index has no match ends the search.
  EXPECT_EQ(product(path), -2);
  EXPECT_EQ(path, "");
  EXPECT_TRUE(log_.has("No matched LED config in"));
}

TEST_F(LedConfSelectTest, IndexEntries) {
  struct Case {
    const char* name;
    const char* index;
    int rc;
    const char* config;
  } cases[] = {
      {"family", "index:\n  fam:\n    sysinfo: {SystemFamily: DS}\n", 0, "fam"},
      {"bios and model", "index:\n  b:\n    sysinfo: {bios_version: \"1\\\\..*\", product_name: DS-1000}\n", 0, "b"},
      {"partial match is none", "index:\n  p:\n    sysinfo: {product_name: DS}\n", -2, ""},
      {"first match wins",
       "index:\n  no:\n    cpu_sku: mcc\n  yes:\n    cpu_sku: xcc\n  later:\n    cpu_sku: xcc\n", 0, "yes"},
      {"brand", "index:\n  g:\n    cpu_gen: \".*Gold 63[0-9]{2}.*\"\n", 0, "g"},
      {"other keys only", "index:\n  any:\n    comment: every system\n", 0, "any"},
      {"all must match", "index:\n  m:\n    cpu_sku: xcc\n    cpu_gen: \"AMD.*\"\n", -2, ""},
      {"no index key", "entries: {}\n", -22, ""},
      {"index not a map", "index: [a]\n", -22, ""},
      {"empty attributes", "index:\n  e: {}\n  any:\n    comment: x\n", -22, ""},
      {"malformed expression", "index:\n  r:\n    cpu_gen: \"([\"\n", -5, ""},
  };
  // An expression must cover the whole value, so DS does not match DS-1000. A key such as comment
  // restricts nothing, and an entry with that key alone fits every system. An entry without
  // attributes is an error that ends the search with -22, even though a fitting entry follows it.
  for (const Case& c : cases) {
    conf("DS\\index.yaml", c.index);
    std::string path;
    EXPECT_EQ(match_led_index(driver_, path, in_conf("DS")), c.rc) << c.name;
    EXPECT_EQ(path, *c.config ? in_conf("DS\\") + c.config + ".yaml" : "") << c.name;
  }
  std::string path;
  // A folder without an index is reported like one without a match.
  EXPECT_EQ(match_led_index(driver_, path, in_conf("none")), -2);
  sim::Wmi::instance().set_class_fault("Win32_ComputerSystem", {false, plat::WBEM_E_FAILED});
  conf("DS\\index.yaml", "index:\n  fam:\n    sysinfo: {SystemFamily: DS}\n");
  // The same entry matched in the first case above. When the attribute cannot be read, the result
  // is an error, not a mismatch.
  EXPECT_EQ(match_led_index(driver_, path, in_conf("DS")), -22);
}

TEST_F(LedConfSelectTest, LoadPlatformConfigReadsDefaultThenProduct) {
  conf("vendor.yaml", kVendors);
  conf("dravo\\default.yaml", "vendor: Dravo Systems\nled_bdf: [0x200000]\ninit_all_led: true\n");
  conf("dravo\\DS-1000.yaml", "vendor: Dravo Systems\nproduct: DS-1000\nled_bdf: [0x220000]\n");
  DravoLedManager leds(driver_);
  dvapi::LedConfig config;
  EXPECT_EQ(leds.load_platform_config(config), 0);
  EXPECT_EQ(config.product(), "DS-1000");
  EXPECT_FALSE(config.init_all_led());  // the product file's empty value
  // List entries add up over the two files, one port from each, while single values are
  // overwritten by the second.
  EXPECT_EQ(config.led_bdf_size(), 2);
  EXPECT_TRUE(log_.has("info Read Dravo Systems default LED config"));

  conf("dravo\\DS-1000.yaml", "vendor: [\n");
  // A fresh message, since the first one still holds the fields of the successful load.
  dvapi::LedConfig broken;
  // The default file was read without trouble, but once a product file is selected its result
  // alone is returned.
  EXPECT_EQ(leds.load_platform_config(broken), -5);
}

// Each kind of LED file at its bound is read, and one byte more is refused
// whole with an error line: the YAML tree of a few MiB took gigabytes.
TEST_F(LedConfSelectTest, EveryLedFileAboveItsBoundIsRefused) {
  // Fills the file up to an exact size with a YAML comment, which leaves the content unchanged.
  // The 2 stands for "#" and the newline: 10 bytes of text padded to 100 take 88 times x. The size
  // must be at least the text plus 2, or the unsigned subtraction wraps.
  const auto padded = [](const std::string& text, std::uint64_t size) {
    return text + "#" + std::string(size - text.size() - 2, 'x') + "\n";
  };
  const std::string index = "index:\n  fam:\n    sysinfo: {SystemFamily: DS}\n";
  struct Case {
    const char* file;
    std::string text;
    std::function<int()> read;
  } cases[] = {
      {"vendor.yaml", kVendors, [] { std::string folder; return lookup_led_vendor(folder, "Dravo Systems"); }},
      {"DS\\index.yaml", index,
       [this] { std::string path; return match_led_index(driver_, path, in_conf("DS")); }},
      {"dravo\\default.yaml", "vendor: Dravo Systems\n",
       [this] { dvapi::LedConfig config; return parse_led_config(config, in_conf("dravo\\default.yaml"), true); }},
  };
  // The read at the bound must succeed first; it shows that the content is valid and that the one
  // extra byte alone causes the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    conf(c.file, padded(c.text, kMaxLedConfBytes));
    EXPECT_EQ(c.read(), 0);
    conf(c.file, padded(c.text, kMaxLedConfBytes + 1));
    EXPECT_LT(c.read(), 0);
    EXPECT_TRUE(log_.has("error Refused to read " + in_conf(c.file) + ": " +
                         std::to_string(kMaxLedConfBytes + 1) + " bytes, more than the " +
                         std::to_string(kMaxLedConfBytes) + " allowed"));
  }
}

TEST_F(LedConfSelectTest, LoadPlatformConfigWithoutFiles) {
  DravoLedManager leds(driver_);
  dvapi::LedConfig config;
  // Neither selection finds a vendor list, so the product's code is returned.
  EXPECT_EQ(leds.load_platform_config(config), -2);
  conf("vendor.yaml", kVendors);
  conf("dravo\\default.yaml", "vendor: Dravo Systems\n");
  // The product selection still fails with -2; having read the default file turns that into
  // success.
  EXPECT_EQ(leds.load_platform_config(config), 0);  // the default file alone
}

// The other thread sets COM security for the process first, so the queries here find it set
// already and must carry on.
TEST_F(LedConfSelectTest, IdentityAnswersWhileComIsHeldElsewhere) {
  std::promise<void> held, done;
  std::thread holder([&] {
    plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED);
    plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
    // Signalled only after both COM calls, so that the queries cannot start before security is
    // set.
    held.set_value();
    // Keeps COM in use on this thread until both queries are done.
    done.get_future().wait();
    plat::CoUninitialize();
  });
  held.get_future().wait();
  std::string vendor, version;
  EXPECT_EQ(get_sysinfo(vendor, "sys_vendor"), 0);
  EXPECT_EQ(get_sysinfo(version, "product_version"), 0);
  done.set_value();
  holder.join();
  EXPECT_EQ(vendor, "Dravo Systems");
  EXPECT_EQ(version, "A00");
}

TEST_F(LedConfSelectTest, IdentityFailures) {
  std::string out = "kept";
  sim::Wmi::instance().set_class_fault("Win32_BIOS", {true, 0});
  EXPECT_EQ(get_sysinfo(out, "bios_version"), 0);  // no instance: unchanged
  EXPECT_EQ(out, "kept");
  // Now the query itself fails, unlike the empty class above, and the result turns from 0 to -EIO.
  sim::Wmi::instance().set_class_fault("Win32_BIOS", {false, plat::WBEM_E_FAILED});
  EXPECT_EQ(get_sysinfo(out, "bios_version"), -EIO);
  EXPECT_TRUE(log_.has("Query for operating system name failed.. Error code = 0x80041001"));
  // Fails at the first step, before any class is queried, so the fault set for Win32_BIOS plays no
  // part.
  sim::Wmi::instance().fail(sim::WmiStep::Initialize, plat::E_FAIL);
  EXPECT_EQ(get_sysinfo(out, "sys_vendor"), -EIO);
  EXPECT_TRUE(log_.has("Failed to initialize COM library. Error code = 0x80004005"));
}

}  // namespace
