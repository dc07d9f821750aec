// Building the machine from the default machine file and from custom ones.
#include <sys/stat.h>

#include "machine_fixture.h"
#include "platform/sim/machine_file.h"
#include "setupapi_helpers.h"

namespace sim::testing {
namespace {

// Builds machines from the default text and from hand-written ones, and checks the resulting
// devices, the refusal messages and the state that outlives a rebuild. Each test but the last
// calls Machine::reset, which returns 0 or a negative value with a message, and then looks at the
// result through machine() and enumerate(). State lives under the fixture's root folder, so a test
// that wants a fresh machine must remove it before the reset.
class MachineFile : public MachineTest {};

TEST_F(MachineFile, DefaultMachineIsSmallButComplete) {
  std::filesystem::remove_all(root_ / "machine");  // none of the test machine's state
  std::string error;
  ASSERT_EQ(Machine::reset(default_machine_text(), &error), 0) << error;
  const MachineConfig& c = machine().config();
  ASSERT_EQ(c.controllers.size(), 8u);
  for (const auto& ctrl : machine().controllers()) {
    EXPECT_EQ(ctrl->config().size, 2ull << 30);
    EXPECT_EQ(machine().owner(ctrl->config().id), ControllerOwner::Inbox);
  }
  EXPECT_EQ(enumerate(plat::GUID_DEVINTERFACE_DISK).size(), 10u);  // 8 namespaces, SCSI, boot
  EXPECT_EQ(enumerate(plat::GUID_DEVINTERFACE_STORAGEPORT)[0].device_desc, u"Dravo Virtual NVMe Controller");
  // Sparse images: their sizes, next to no blocks on the host.
  for (const auto& f : std::filesystem::directory_iterator(root_ / "machine" / "images")) {
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_GE(st.st_size, 2ll << 30);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so each image may
    // take up less than 1 MiB on the host.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
  }
}

TEST_F(MachineFile, RefusesBadFilesNamingTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"nvme:\n  controllers:\n    - {id: a, pci: \"0000:01:00.0\", serial: s, sise: 1GiB}\n",
       "machine text: line 3: nvme.controllers[0]: unknown key 'sise'"},
      {"nvme:\n  controllers:\n    - {id: a, pci: \"01:00\", serial: s}\n",
       "machine text: line 3: nvme.controllers[0].pci: not a PCI location 'dddd:bb:dd.f'"},
      {"disks:\n  - id: d\n    size: 3XB\n", "machine text: line 3: disks[0].size: unknown size unit 'XB' (KiB, MiB, GiB, TiB)"},
      {"nvme:\n  controllers:\n    - {id: a, pci: \"0000:01:00.0\", serial: s, lba_shift: 10}\n",
       "machine text: line 3: nvme.controllers[0]: lba_shift is 9 or 12"},
      {"disks:\n  - {id: d, size: 1MiB}\nvolumes:\n  - {guid: \"{x}\", disks: [e]}\n",
       "machine text: line 4: volumes[0]: no disk or controller 'e'"},
      {"disks:\n  - {id: d, size: 1MiB}\n  - {id: d, size: 1MiB}\n", "machine text: line 3: id 'd' is used twice"},
      {"nvme: [1, 2\n", "machine text: line 2: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_LT(Machine::reset(c.text, &error), 0) << c.text;
    // The whole message is compared, so the line number, the path of the key and the wording are
    // all fixed by these cases.
    EXPECT_EQ(error, c.message);
  }
}

TEST_F(MachineFile, CustomMachineKeepsItsState) {
  std::string error;
  const char* text = R"(
nvme:
  controllers:
    - {id: only, pci: "0000:05:00.0", serial: "S1", nqn: "nqn.custom", size: 32MiB, owner: dravo, lba_shift: 12}
storage_driver: {present: false}
)";
  ASSERT_EQ(Machine::reset(text, &error), 0) << error;
  EXPECT_TRUE(enumerate(plat::GUID_DEVINTERFACE_DISK).empty());
  // With the storage driver absent, the one port left is the controller itself, and index 0 no
  // longer means the driver.
  ASSERT_EQ(enumerate(plat::GUID_DEVINTERFACE_STORAGEPORT).size(), 1u);
  // The block size is 1 << lba_shift, and 1 << 12 is 4096.
  EXPECT_EQ(machine().controller_by_nqn("nqn.custom")->block_size(), 4096u);
  ASSERT_EQ(machine().set_owner("only", ControllerOwner::Inbox), 0);
  // The owner is state of the root folder: a machine built again keeps it.
  ASSERT_EQ(Machine::reset(text, &error), 0) << error;
  // The text still says owner: dravo, but the stored owner wins over it, so the disk that was
  // missing after the first build is now listed.
  EXPECT_EQ(machine().owner("only"), ControllerOwner::Inbox);
  EXPECT_EQ(enumerate(plat::GUID_DEVINTERFACE_DISK).size(), 1u);
}

TEST_F(MachineFile, ControllerWithoutNqnReportsTheDefaultForm) {
  auto ctrl = machine().controller("nvme1");
  // The serial is padded with spaces to 20 characters, here 5 and 15 spaces, before the model name
  // follows.
  EXPECT_EQ(ctrl->nqn(), "nqn.2014.08.org.nvmexpress:1d7a1d7aTSER1               Dravo Sim NVMe SSD");
}

}  // namespace
}  // namespace sim::testing
