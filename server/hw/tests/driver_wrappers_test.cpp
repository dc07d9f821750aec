// The driver channel and the command wrappers against the storage driver of
// the simulated machine: what reaches the driver, and what a refusal gives.
#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "server/hw/driver_commands.h"
#include "server/hw/driver_ioctls.h"
#include "server/hw/pci_device.h"
#include "server/hw/tests/log_capture.h"

namespace {

// Declares the storage driver and one small controller; the PCI tests add their own functions to
// this machine.
constexpr const char* kDriverMachine = R"(
storage_driver: {present: true}
nvme:
  defaults: {size: 64MiB, io_queues: 8, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "TSER0", nqn: "nqn.test:ctrl0"}
)";

// Opens the driver's interface on the machine described above and leaves the handle in driver_ for
// the tests and for the PCI fixture derived from it.
class DriverWrappers : public sim::testing::MachineTest {
 protected:
  const char* machine_text() const override { return kDriverMachine; }
  void SetUp() override {
    // The base builds the machine from machine_text(), so it has to run before the interface can
    // be found and opened.
    MachineTest::SetUp();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
  }
  // Asks for the driver anew at each call and copies its newest record. At least one command must
  // have been sent.
  static sim::RecordedCommand last_command() { return sim::storage_driver()->commands().back(); }

  DravoHandlePtr driver_;
};

TEST_F(DriverWrappers, InactiveInterfaceIsNotOpened) {
  machine().set_interface_active("storage_driver", false);
  // Started after SetUp has opened the interface, so both lines belong to the attempt below: one
  // for the interface passed over, one because no other was left.
  hw_test::LogCapture log;
  EXPECT_FALSE(OpenDriverInterface());
  EXPECT_TRUE(log.has("Skip inactive interface"));
  EXPECT_TRUE(log.has("error No dravo kernel devif found...."));
}

TEST_F(DriverWrappers, FramesCarryPayloadAndTrailer) {
  EXPECT_GT(ioctl_get_cpu_nr(*driver_), 0);
  EXPECT_EQ(last_command().frame_length, 16u);  // header and trailer, no payload
  EXPECT_TRUE(last_command().payload.empty());

  // The result is not checked, as no group 2 was created. The test is about the recorded frame: 16
  // bytes and the four-byte id make 20.
  ioctl_dg_destroy(*driver_, 2);
  const sim::RecordedCommand destroy = last_command();
  EXPECT_EQ(destroy.code, dravo_ioctl::IOCTL_DG_DESTROY);
  EXPECT_EQ(destroy.frame_length, 20u);
  EXPECT_EQ(destroy.payload, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(DriverWrappers, TextFieldsAreCutToTheirRecords) {
  const std::string long_nqn(230, 'n');
  ioctl_forcekmem_set(*driver_, long_nqn);
  EXPECT_EQ(last_command().payload, std::vector<std::uint8_t>(223, 'n'));  // no terminator

  ioctl_forcekmem_set(*driver_, "nqn.short");
  // The whole record is compared: 9 characters and 214 zeros make the fixed 223 bytes, so a short
  // name does not shorten the frame.
  std::vector<std::uint8_t> padded(223, 0);
  std::copy_n("nqn.short", 9, padded.begin());
  EXPECT_EQ(last_command().payload, padded);

  ioctl_pd_dgid_set(*driver_, std::string(300, 'g'), 3);
  const auto payload = last_command().payload;
  // The text field takes 224 bytes, 223 characters and a zero, and the group id the last 4. The id
  // is stored low byte first, so its 3 is at byte 224.
  ASSERT_EQ(payload.size(), 228u);
  EXPECT_EQ(std::count(payload.begin(), payload.begin() + 223, 'g'), 223);
  EXPECT_EQ(payload[223], 0);
  EXPECT_EQ(payload[224], 3);
}

// Every wrapper logs its own text once with the Win32 error and reports -5.
TEST_F(DriverWrappers, RefusedCommandsGiveTheirFailureText) {
  // Filled or read through references held by the lambdas below, so they must live as long as the
  // table. Their content does not matter, since the refusal is injected.
  DRAVO_DMA_Pool pool{};
  PreallocMemTable table{};
  DgCreateRequest dg{};
  DgResumeRequest resume{};
  VdCreateRequest vd{};
  DblfwSetupRequest dblfw{};
  DriverTestInfo counters{};
  std::string version;
  struct Case {
    const char* command;
    const char* text;
    // The handle is passed in at the call, so entries that need no record capture nothing.
    std::function<int(const DravoHandle&)> call;
  };
  const Case cases[] = {
      {"IOCTL_DMA_POOL_GET", "Failed to get DMA pool, error = 31", [&](auto& d) { return ioctl_get_dma_pool(d, pool); }},
      {"IOCTL_PREALLOC_MEM_GET", "Failed to get prealloc memory, error = 31", [&](auto& d) { return ioctl_get_prealloc_mem(d, table); }},
      {"IOCTL_PCI_NVME_DEALLOC", "IOCTL_PCI_NVME_DEALLOC with error 31", [](auto& d) { return ioctl_pci_nvme_dealloc(d, 0); }},
      {"IOCTL_PCI_NVME_RESET", "IOCTL_PCI_NVME_RESET with error 31", [](auto& d) { return ioctl_pci_nvme_reset(d, 0, 0); }},
      {"IOCTL_ID_ALLOC", "Failed to alloc ID, error = 31", [](auto& d) { return ioctl_id_alloc(d); }},
      {"IOCTL_ID_FREE", "Failed to free ID, error = 31", [](auto& d) { return ioctl_id_free(d, 0); }},
      {"IOCTL_BLK_DESTROY", "IOCTL_BLK_DESTROY with error 31", [](auto& d) { return ioctl_blk_destroy(d, 0); }},
      {"IOCTL_DG_CREATE", "IOCTL_DG_CREATE with error 31", [&](auto& d) { return ioctl_dg_create(d, dg); }},
      {"IOCTL_DG_DESTROY", "IOCTL_DG_DESTROY with error 31", [](auto& d) { return ioctl_dg_destroy(d, 0); }},
      {"IOCTL_DG_RESET", "IOCTL_DG_RESET with error 31", [](auto& d) { return ioctl_dg_reset(d, 0); }},
      {"IOCTL_DG_RESUME", "IOCTL_DG_RESUME with error 31", [&](auto& d) { return ioctl_dg_resume(d, resume); }},
      {"IOCTL_VD_CREATE", "IOCTL_VD_CREATE with error 31", [&](auto& d) { return ioctl_vd_create(d, vd); }},
      {"IOCTL_VD_DESTROY", "IOCTL_VD_DESTROY with error 31", [](auto& d) { return ioctl_vd_destroy(d, 0); }},
      {"IOCTL_VD_RESUME", "IOCTL_VD_RESUME with error 31", [](auto& d) { return ioctl_vd_resume(d, 0); }},
      {"IOCTL_CPU_NR_GET", "Failed to get cpu nr, 31", [](auto& d) { return ioctl_get_cpu_nr(d); }},
      {"IOCTL_DBLFW_SETUP", "IOCTL_DBLFW_SETUP with error 31", [&](auto& d) { return ioctl_dblfw_setup(d, dblfw); }},
      {"IOCTL_DBLFW_CLEAR", "IOCTL_DBLFW_CLEAR with error 31", [](auto& d) { return ioctl_dblfw_clear(d, 0); }},
      {"IOCTL_DRIVER_VERSION_GET", "IOCTL_DRIVER_VERSION_GET with error 31", [&](auto& d) { return ioctl_get_driver_version(d, version); }},
      {"IOCTL_FORCEKMEM_SET", "IOCTL_FORCEKMEM_SET with error 31", [](auto& d) { return ioctl_forcekmem_set(d, "nqn"); }},
      {"IOCTL_PD_DGID_SET", "IOCTL_PD_DGID_SET with error 31", [](auto& d) { return ioctl_pd_dgid_set(d, "id", 0); }},
      {"IOCTL_PCI_NVME_CTRLER_DISABLE", "IOCTL_PCI_NVME_CTRLER_DISABLE with error 31", [](auto& d) { return ioctl_pci_nvme_ctrler_disable(d, 0); }},
      {"IOCTL_GET_TEST_INFO", "IOCTL_GET_TEST_INFO with error 31", [&](auto& d) { return ioctl_get_test_info(d, counters); }},
  };
  for (const Case& c : cases) {
    // Armed for the next call of this command alone, so one case leaves no refusal behind for
    // another.
    sim::storage_driver()->knobs().failures().fail_nth(c.command, 1, plat::ERROR_GEN_FAILURE);
    hw_test::LogCapture log;
    EXPECT_EQ(c.call(*driver_), -5) << c.command;
    // The prefix is the level, so the text must have been logged as an error.
    EXPECT_TRUE(log.has(std::string("error ") + c.text)) << c.command;
  }
}

// This wrapper returns an address and not a status, so it has its own test: a refusal shows as
// null.
TEST_F(DriverWrappers, RefusedMapGivesNoAddress) {
  sim::storage_driver()->knobs().failures().fail_nth("IOCTL_MEM_MAP", 1, plat::ERROR_GEN_FAILURE);
  hw_test::LogCapture log;
  EXPECT_EQ(ioctl_mem_map(*driver_, 0x1000, 4096), nullptr);
  EXPECT_TRUE(log.has("Failed to map address, error = 31"));
}

// Capability lists of fixture functions, walked through the driver's PCI commands.
class PciCapabilities : public DriverWrappers {
 protected:
  // Shared by fixture() and device(), so that the function whose registers are set is the one the
  // walk reads.
  static constexpr sim::PciLocation kFixture{0, 0x70, 0, 0};
  sim::PciFunction& fixture() { return machine().pci().add(kFixture); }
  PciDevice device() const { return PciDevice(kFixture.packed(), driver_); }
};

// The pointer at 0x34 and the entry at 0x40 are both in place; what is missing is bit 4 of the
// status register, which has to be looked at before the pointer is followed.
TEST_F(PciCapabilities, StandardListNeedsTheStatusBit) {
  sim::PciFunction& f = fixture();
  f.set8(0x34, 0x40);
  f.set8(0x40, 0x10);  // PCI Express, but the status register says there is no list
  EXPECT_EQ(device().find_capability(0x10), kPciCapabilityAbsent);
  EXPECT_EQ(device().find_ext_capability(0x01), kPciCapabilityAbsent);
}

TEST_F(PciCapabilities, WalksEndAtLoopsAndAbsentHeaders) {
  sim::PciFunction& f = fixture();
  f.set16(0x06, 0x10);
  // 0x41 must be taken as 0x40. Used as it is, the walk would read the next-pointer byte 0x50 as
  // an id and lose the chain.
  f.set8(0x34, 0x41);                  // low bits are cleared
  f.set8(0x40, 0x01); f.set8(0x41, 0x50);
  f.set8(0x50, 0x10); f.set8(0x51, 0x60);
  f.set8(0x60, 0x05); f.set8(0x61, 0x40);  // back to the first: a loop
  EXPECT_EQ(device().find_capability(0x10), 0x50u);
  // The chain is 0x40, 0x50, 0x60 and back to 0x40. Id 0x11 is nowhere in it, so the walk must end
  // by noticing the loop.
  EXPECT_EQ(device().find_capability(0x11), kPciCapabilityAbsent);

  // Built from next offset, version and id: 0x140, 1 and 1 give 0x14010001.
  f.set32(0x100, (0x140u << 20) | (1u << 16) | 0x0001);
  f.set32(0x140, (0x100u << 20) | (1u << 16) | 0x000B);  // loops back to 0x100
  EXPECT_EQ(device().find_ext_capability(0x000B), 0x140u);
  EXPECT_EQ(device().find_ext_capability(0x0029), kPciCapabilityAbsent);
  f.set32(0x100, 0xFFFFFFFF);  // device gone
  // The same id was found at 0x140 just before. With the first header all ones, the walk must stop
  // there and not take 0xFFF as a next offset.
  EXPECT_EQ(device().find_ext_capability(0x000B), kPciCapabilityAbsent);
}

TEST_F(PciCapabilities, ReadsOfAbsentFunctionsAreAllOnes) {
  // No function was added at this location, so there are no registers behind it to read.
  const PciDevice absent(sim::PciLocation{0, 0x7F, 0x1F, 7}.packed(), driver_);
  EXPECT_EQ(absent.read8(0), 0xFF);
  EXPECT_EQ(absent.read16(0), 0xFFFF);
  EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);
  std::string die;
  // Without a driver handle the call still returns 0 and sets the text to "none".
  EXPECT_EQ(get_cpu_die_type(nullptr, die), 0);
  EXPECT_EQ(die, "none");
}

}  // namespace
