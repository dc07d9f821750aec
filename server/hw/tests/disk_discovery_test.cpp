#include "server/hw/disks/disk_discovery.h"

#include <gtest/gtest.h>

#include "server/hw/tests/hw_machine.h"

namespace hw_test {
namespace {

class DiskDiscovery : public HwMachineTest {};

// The two flags pick exactly one of four groups; an NVMe namespace under the
// storage driver is no disk at all, one under another maker's driver is.
TEST_F(DiskDiscovery, FlagsSelectOneOfFourGroups) {
  const std::string vd = add_dravo_disk("vd0", {t10("DRAVO   nqn.test:vd0")});
  const std::string vd_nvme = add_dravo_disk("vd1", {t10("DRAVO   nqn.test:vd1")}, "NVMe");
  struct Case {
    bool dravo, nvme;
    DiskPathSet expected;
  } cases[] = {
      {false, false, {disk_path("boot"), disk_path("scsi0")}},
      {false, true, {disk_path("nvme0"), disk_path("nvme1"), disk_path("nvme3"), disk_path("nvme4")}},
      {true, false, {vd}},
      {true, true, {vd_nvme}},
  };
  for (const Case& c : cases) {
    DiskPathSet paths = {"left over"};
    EXPECT_EQ(enum_disk_interfaces(paths, c.dravo, c.nvme), 0);
    EXPECT_EQ(paths, c.expected) << c.dravo << c.nvme;
  }
  DiskPathSet all;
  enum_all_disk_interfaces(all);
  EXPECT_EQ(all, cases[0].expected);
}

class DiskWithoutFriendlyName : public HwMachineTest {
  const char* machine_text() const override {
    return R"(
disks:
  - {id: named, product: "Named", size: 1MiB, wwid: "naa.5000c500a0b1c201"}
  - {id: nameless, product: "Nameless", size: 1MiB, friendly_name: "", wwid: "naa.5000c500a0b1c202"}
)";
  }
};

TEST_F(DiskWithoutFriendlyName, IsInNoGroup) {
  for (bool dravo : {false, true})
    for (bool nvme : {false, true}) {
      DiskPathSet paths;
      enum_disk_interfaces(paths, dravo, nvme);
      EXPECT_EQ(paths.count(disk_path("nameless")), 0u);
    }
  DiskPathSet others;
  enum_all_disk_interfaces(others);
  EXPECT_EQ(others, DiskPathSet{disk_path("named")});
}

// A device whose interface cannot be read is left out; the others stay listed.
TEST_F(DiskDiscovery, UnreadableDeviceIsSkipped) {
  machine().faults().fail_nth("SetupDiEnumDeviceInterfaces", 1, plat::ERROR_GEN_FAILURE);
  DiskPathSet paths;
  EXPECT_EQ(enum_disk_interfaces(paths, false, false), 0);
  EXPECT_EQ(paths.size(), 1u);
  machine().faults().fail_nth("SetupDiGetClassDevs", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(enum_disk_interfaces(paths, false, false), 0);
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace hw_test
