#include "server/hw/disks/boot_disks.h"

#include <gtest/gtest.h>

#include "server/hw/disks/disk_identity.h"
#include "server/hw/tests/hw_machine.h"

namespace hw_test {
namespace {

class BootDisks : public HwMachineTest {};

TEST_F(BootDisks, SataBootDiskGivesItsWwid) {
  BootDiskIds ids;
  EXPECT_EQ(ids.get(), std::set<std::string>{"naa.50014EE0D5A1B001"});
}

constexpr const char* kNvmeBoot = R"(
nvme:
  defaults: {size: 16MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:boot"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [nvme0]}
)";

constexpr const char* kNoWindowsVolume = R"(
disks:
  - {id: data, size: 1MiB, wwid: "naa.5000c500a0b1c201"}
volumes:
  - {letter: D, guid: "{11111111-2222-3333-4444-555555555555}", disks: [data]}
)";

class NvmeBootDisk : public HwMachineTest {
  const char* machine_text() const override { return kNvmeBoot; }
};

// Through the volume both the controller's NQN and the namespace's WWID are read.
TEST_F(NvmeBootDisk, HoldsNqnAndWwid) {
  std::string wwid, model;
  std::uint64_t bytes = 0;
  bool media = false;
  ASSERT_EQ(get_disk_identity(disk_path("nvme0"), wwid, model, bytes, media), 0);
  BootDiskIds ids;
  EXPECT_EQ(ids.get(), (std::set<std::string>{"nqn.test:boot", wwid}));
}

// Until found, the identities are looked for on every call; once found,
// they are kept.
TEST_F(BootDisks, EmptyUntilFoundThenKept) {
  std::string error;
  ASSERT_EQ(sim::Machine::reset(kNoWindowsVolume, &error), 0) << error;
  BootDiskIds ids;
  EXPECT_TRUE(ids.get().empty());
  ASSERT_EQ(sim::Machine::reset(kHwMachine, &error), 0) << error;
  EXPECT_EQ(ids.get(), std::set<std::string>{"naa.50014EE0D5A1B001"});
  ASSERT_EQ(sim::Machine::reset(kNvmeBoot, &error), 0) << error;
  EXPECT_EQ(ids.get(), std::set<std::string>{"naa.50014EE0D5A1B001"});
}

class UnreadableBootDisk : public HwMachineTest {
  const char* machine_text() const override {
    return R"(
disks:
  - {id: boot, bus: sata, size: 1MiB}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
)";
  }
};

// A boot disk without designators gives no identity: an empty text names no disk.
TEST_F(UnreadableBootDisk, LeavesTheSetEmpty) {
  BootDiskIds ids;
  EXPECT_TRUE(ids.get().empty());
}

}  // namespace
}  // namespace hw_test
