// The server's driver channel and command wrappers against the simulated
// machine's storage driver: frames, text limits, refusals and PCI walks.
#include "server/hw/driver/driver_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/hw/driver/driver_commands.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/pci/pci_device.h"
#include "server/hw/tests/log_capture.h"

namespace {

using namespace dravo_ioctl;

// The tests find this one controller by its nqn, and its 256 MiB size enters the capacity check.
constexpr const char* kMachine = R"(
nvme:
  defaults: {size: 256MiB, io_queues: 8, queue_entries: 1024, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "HW0", nqn: "nqn.test:hw0"}
)";

// Opens the driver's interface on a freshly reset machine and keeps the simulated driver beside
// it, so that a test can send a command through one and look at what arrived through the other.
class DriverChannel : public sim_test::FreshRoot {
 protected:
  // The machine is reset before the interface is opened, since the reset decides which driver and
  // controller there are to find.
  void SetUp() override {
    FreshRoot::SetUp();
    std::string error;
    ASSERT_EQ(sim::Machine::reset(kMachine, &error), 0) << error;
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    stand_in_ = sim::storage_driver();
  }
  // Needs at least one recorded command, as back() on an empty list is undefined. Refused commands
  // are recorded too.
  sim::RecordedCommand last_command() { return stand_in_->commands().back(); }

  // Declared before the driver handle, so it is built before SetUp opens the interface and
  // destroyed after the handle is released.
  hw_test::LogCapture log_;
  DravoHandlePtr driver_;
  std::shared_ptr<sim::StorageDriver> stand_in_;
};

TEST_F(DriverChannel, FramesAreTheirPayloadAndSixteenBytes) {
  ASSERT_GT(ioctl_get_cpu_nr(*driver_), 0);
  EXPECT_EQ(last_command().frame_length, 16u);  // no payload: header and trailer
  EXPECT_TRUE(last_command().payload.empty());
  DgCreateRequest create{};
  create.dg_id = 2;
  create.size_blocks = 4096;
  create.member_count = 1;
  create.raid_mode = 1;
  // The upper 16 bits of a member word are its slot, 0xFFFF here. The create must succeed without
  // a controller query before it.
  create.members[0] = 0xFFFF0006u;
  ASSERT_EQ(ioctl_dg_create(*driver_, create), 0);
  // The group created above gives the destroy something to act on. Its payload is the four-byte
  // group id, low byte first, so the frame is 16 + 4 = 20 bytes.
  ASSERT_EQ(ioctl_dg_destroy(*driver_, 2), 0);
  EXPECT_EQ(last_command().code, IOCTL_DG_DESTROY);
  EXPECT_EQ(last_command().frame_length, 20u);
  EXPECT_EQ(last_command().payload, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(DriverChannel, TheServersRecordsReadAsTheDriverDecodesThem) {
  // The record is request and answer in one: the nqn goes in, and capacity, serial and slot come
  // back. Zero-filling it first leaves the 12 copied characters terminated.
  PciNvmeInfo info{};
  std::memcpy(info.nqn, "nqn.test:hw0", 12);
  ASSERT_EQ(ioctl_pci_nvme_query(*driver_, info), 0);
  // The driver reports 64 MiB less than the drive's size: 192 MiB at 2048 sectors each is 393216.
  EXPECT_EQ(info.capacity_sectors, (256u - 64) * 2048);
  EXPECT_EQ(std::string(info.serial, 3), "HW0");
  DgCreateRequest dg{};
  dg.dg_id = 1;
  dg.size_blocks = 8192;
  dg.member_count = 1;
  dg.state_code = 1;
  dg.raid_mode = 2;
  // Slot in the upper half, so the query above must have filled pd_slot. The driver's state is
  // checked below for the same slot.
  dg.members[0] = info.pd_slot << 16 | 1;
  ASSERT_EQ(ioctl_dg_create(*driver_, dg), 0);
  VdCreateRequest vd{};
  vd.offset_blocks = 16;
  vd.size_blocks = 1024;
  vd.dg_id = 1;
  vd.transfer_limit = 128;
  std::memcpy(vd.nqn, "nqn.test:vd1", 12);
  // The blanks go in before the values, which then overwrite only the front of their fields. The
  // disk's identity must read back as "2.1", without the padding.
  std::memset(vd.model, ' ', sizeof vd.model);
  std::memset(vd.serial, ' ', sizeof vd.serial);
  std::memset(vd.firmware, ' ', sizeof vd.firmware);
  std::memcpy(vd.serial, "0123456789ABCDEF", 16);
  std::memcpy(vd.firmware, "2.1", 3);
  ASSERT_EQ(ioctl_vd_create(*driver_, vd), 0);
  // A copy of the state at this moment. The check after the resume asks for the state again,
  // because this copy would not show the change.
  const sim::DriverState state = stand_in_->state();
  ASSERT_EQ(state.groups.size(), 1u);
  EXPECT_EQ(state.groups[0].raid_mode, 2u);
  EXPECT_EQ(state.groups[0].members[0].slot, info.pd_slot);
  ASSERT_EQ(state.vds.size(), 1u);
  EXPECT_EQ(state.vds[0].offset_blocks, 16u);
  const auto disk = sim::Machine::get().disk(state.vds[0].disk_id);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->identity().serial, "0123456789ABCDEF");
  EXPECT_EQ(disk->identity().revision, "2.1");
  // The argument is 0x1'0001'0000. The ull suffix is needed for bit 32, as shifting a 32-bit one
  // that far is undefined.
  EXPECT_EQ(ioctl_vd_resume(*driver_, 1u << 16 | 0 | 1ull << 32), 0);
  EXPECT_TRUE(stand_in_->state().vds[0].ready);
}

TEST_F(DriverChannel, TextFieldsStopAtTheirLimits) {
  ASSERT_EQ(ioctl_forcekmem_set(*driver_, std::string(230, 'q')), 0);
  EXPECT_EQ(last_command().payload, std::vector<std::uint8_t>(223, 'q'));  // 223 characters, no terminator
  ASSERT_EQ(ioctl_forcekmem_set(*driver_, "nqn.short"), 0);
  // "nqn.short" fills bytes 0 to 8, so byte 9 is the first of the zero padding. The driver must
  // then know the name without that padding.
  EXPECT_EQ(last_command().payload[9], 0);
  EXPECT_EQ(stand_in_->state().forcekmem.count("nqn.short"), 1u);

  PciNvmeInfo info{};
  std::memcpy(info.nqn, "nqn.test:hw0", 12);
  ASSERT_EQ(ioctl_pci_nvme_query(*driver_, info), 0);
  // The identity is cut to 223 characters like the text above, but this record has room for a zero
  // after them, at byte 223. The payload can be checked although the command was refused.
  EXPECT_EQ(ioctl_pd_dgid_set(*driver_, std::string(300, 'i'), 1), -5);  // no drive of that identity
  const auto payload = last_command().payload;
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 223), std::string(223, 'i'));
  EXPECT_EQ(payload[223], 0);
  EXPECT_EQ(ioctl_pd_dgid_set(*driver_, "nqn.test:hw0", 1), 0);
}

// Walks a table of wrappers and has the driver refuse one command of each. The 31 in the texts is
// the value of ERROR_GEN_FAILURE, the error injected below.
TEST_F(DriverChannel, ARefusedCommandIsLoggedWithItsTextAndGivesMinusFive) {
  const DravoHandle& d = *driver_;
  struct Wrapper {
    const char* command;
    // Gives wrappers with different parameters one shape. ioctl_mem_map returns a pointer, so its
    // entry turns null into -5 to fit.
    std::function<int()> call;
    std::string failure;
  };
  // The lambdas hold these records by reference, so they have to outlive the table. Zeroed records
  // will do because the refusal is injected; only the query needs its nqn, which appears in its
  // failure text.
  DRAVO_DMA_Pool pool{};
  PreallocMemTable table{};
  PciNvmeInfo info{};
  std::memcpy(info.nqn, "nqn.test:hw0", 12);
  DgCreateRequest dg{};
  DgResumeRequest resume{};
  VdCreateRequest vd{};
  DblfwSetupRequest dblfw{};
  DriverTestInfo counters{};
  std::string version;
  const Wrapper wrappers[] = {
      {"IOCTL_DMA_POOL_GET", [&] { return ioctl_get_dma_pool(d, pool); },
       "Failed to get DMA pool, error = 31"},
      {"IOCTL_MEM_MAP", [&] { return ioctl_mem_map(d, 0x1000, 4096) ? 0 : -5; },
       "Failed to map address, error = 31"},
      {"IOCTL_PREALLOC_MEM_GET", [&] { return ioctl_get_prealloc_mem(d, table); },
       "Failed to get prealloc memory, error = 31"},
      {"IOCTL_PCI_NVME_QUERY", [&] { return ioctl_pci_nvme_query(d, info); },
       "Failed to query pci-nvme nqn.test:hw0, error = 31"},
      {"IOCTL_PCI_NVME_DEALLOC", [&] { return ioctl_pci_nvme_dealloc(d, 0); },
       "IOCTL_PCI_NVME_DEALLOC with error 31"},
      {"IOCTL_PCI_NVME_RESET", [&] { return ioctl_pci_nvme_reset(d, 0, 0); },
       "IOCTL_PCI_NVME_RESET with error 31"},
      {"IOCTL_PCI_NVME_CTRLER_DISABLE", [&] { return ioctl_pci_nvme_ctrler_disable(d, 0); },
       "IOCTL_PCI_NVME_CTRLER_DISABLE with error 31"},
      {"IOCTL_ID_ALLOC", [&] { return ioctl_id_alloc(d); }, "Failed to alloc ID, error = 31"},
      {"IOCTL_ID_FREE", [&] { return ioctl_id_free(d, 0); }, "Failed to free ID, error = 31"},
      {"IOCTL_BLK_DESTROY", [&] { return ioctl_blk_destroy(d, 0); }, "IOCTL_BLK_DESTROY with error 31"},
      {"IOCTL_BLK_RESET", [&] { return ioctl_blk_reset(d, 0, 0); }, "IOCTL_BLK_RESET with error 31"},
      {"IOCTL_DG_CREATE", [&] { return ioctl_dg_create(d, dg); }, "IOCTL_DG_CREATE with error 31"},
      {"IOCTL_DG_DESTROY", [&] { return ioctl_dg_destroy(d, 0); }, "IOCTL_DG_DESTROY with error 31"},
      {"IOCTL_DG_RESET", [&] { return ioctl_dg_reset(d, 0); }, "IOCTL_DG_RESET with error 31"},
      {"IOCTL_DG_RESUME", [&] { return ioctl_dg_resume(d, resume); }, "IOCTL_DG_RESUME with error 31"},
      {"IOCTL_VD_CREATE", [&] { return ioctl_vd_create(d, vd); }, "IOCTL_VD_CREATE with error 31"},
      {"IOCTL_VD_DESTROY", [&] { return ioctl_vd_destroy(d, 0); }, "IOCTL_VD_DESTROY with error 31"},
      {"IOCTL_VD_RESUME", [&] { return ioctl_vd_resume(d, 0); }, "IOCTL_VD_RESUME with error 31"},
      {"IOCTL_CPU_NR_GET", [&] { return ioctl_get_cpu_nr(d); }, "Failed to get cpu nr, 31"},
      {"IOCTL_DBLFW_SETUP", [&] { return ioctl_dblfw_setup(d, dblfw); }, "IOCTL_DBLFW_SETUP with error 31"},
      {"IOCTL_DBLFW_CLEAR", [&] { return ioctl_dblfw_clear(d, 0); }, "IOCTL_DBLFW_CLEAR with error 31"},
      {"IOCTL_DRIVER_VERSION_GET", [&] { return ioctl_get_driver_version(d, version); },
       "IOCTL_DRIVER_VERSION_GET with error 31"},
      {"IOCTL_FORCEKMEM_SET", [&] { return ioctl_forcekmem_set(d, "nqn"); },
       "IOCTL_FORCEKMEM_SET with error 31"},
      {"IOCTL_PD_DGID_SET", [&] { return ioctl_pd_dgid_set(d, "nqn", 0); },
       "IOCTL_PD_DGID_SET with error 31"},
      {"IOCTL_GET_TEST_INFO", [&] { return ioctl_get_test_info(d, counters); },
       "IOCTL_GET_TEST_INFO with error 31"},
  };
  for (const Wrapper& w : wrappers) {
    stand_in_->knobs().failures().fail_nth(w.command, 1, plat::ERROR_GEN_FAILURE);
    const hw_test::LogCapture log;  // this wrapper's lines only
    EXPECT_EQ(w.call(), -5) << w.command;
    // Comparing the whole list, not searching it, also catches a wrapper that logs its failure
    // twice or adds another line at info level or above.
    EXPECT_EQ(log.messages_from(spdlog::level::info), std::vector<std::string>{w.failure}) << w.command;
  }
}

TEST_F(DriverChannel, NoEventMeansNoRequestAndItsError) {
  // This fault sits in the machine's platform calls, not in the driver's commands, so the request
  // fails before it can reach the driver.
  sim::Machine::get().faults().fail_nth("CreateEvent", 1, plat::ERROR_NOT_ENOUGH_MEMORY);
  const std::size_t sent = stand_in_->commands().size();
  plat::DWORD error = 0;
  std::uint32_t dg_id = 0;
  EXPECT_FALSE(send_driver_request(driver_->get(), IOCTL_DG_RESET, &dg_id, 4, nullptr, 0, &error));
  EXPECT_EQ(error, plat::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(stand_in_->commands().size(), sent);  // never sent without its own event
}

TEST_F(DriverChannel, APendingRequestThatSucceedsClearsTheError) {
  // The delay keeps the answer from being ready at once, which takes the request through the wait
  // for its event.
  stand_in_->knobs().set_delay("IOCTL_CPU_NR_GET", std::chrono::milliseconds(5));
  // The caller's variable starts once as zero and once as an old failure. Both must end as
  // ERROR_SUCCESS, so neither the old value nor a pending status may be left in it.
  for (const plat::DWORD stale : {plat::DWORD{0}, plat::DWORD{plat::ERROR_GEN_FAILURE}}) {
    plat::DWORD error = stale;
    std::uint32_t cpus = 0;
    EXPECT_TRUE(send_driver_request(driver_->get(), IOCTL_CPU_NR_GET, nullptr, 0, &cpus, sizeof cpus,
                                    &error));
    EXPECT_EQ(error, plat::DWORD{plat::ERROR_SUCCESS}) << "stale " << stale;
    EXPECT_GT(cpus, 0u);
  }
}

// The driver accepts this command, so the failure comes from the answer's content and has its own
// code, apart from the -5 of a refusal. The slot must still read 0 afterwards.
TEST_F(DriverChannel, AZeroCapacityMakesTheQueryMinusTwelve) {
  sim::driver::ControllerFacts facts;
  facts.capacity_sectors = 0;
  stand_in_->knobs().set_facts("nqn.test:hw0", facts);
  PciNvmeInfo info{};
  std::memcpy(info.nqn, "nqn.test:hw0", 12);
  EXPECT_EQ(ioctl_pci_nvme_query(*driver_, info), -12);
  EXPECT_EQ(info.pd_slot, 0u);
}

TEST_F(DriverChannel, AnInactiveInterfaceIsNotOpened) {
  sim::Machine::get().set_interface_active("storage_driver", false);
  EXPECT_FALSE(OpenDriverInterface());
  // SetUp has already opened the interface once under the same capture, so the last line is the
  // one that belongs to this attempt.
  EXPECT_EQ(log_.messages_from(spdlog::level::info).back(), "No dravo kernel devif found....");
}

// Capability walks over configuration spaces of the test's own.
class PciWalks : public DriverChannel {
 protected:
  // Adds an empty function on bus 0x50, whose registers the test then fills in. Call it once in a
  // test and keep the reference.
  sim::PciFunction& function() { return sim::Machine::get().pci().add({0, 0x50, 0, 0}); }
  // The bus number sits from bit 16 up, so this address matches the location above. A new object
  // for each walk carries nothing over from registers the test has since changed.
  PciDevice device() { return PciDevice(0x50 << 16, driver_); }
};

TEST_F(PciWalks, StandardAndExtendedListsAreWalkedAndLoopsEnd) {
  sim::PciFunction& f = function();
  // Bit 4 of the status register says that there is a capability list, and the byte at 0x34 points
  // to its first entry. An entry is an id byte followed by the offset of the next, with 0 at the
  // end.
  f.set16(0x06, 0x10);
  f.set8(0x34, 0x40);
  f.set8(0x40, 0x01), f.set8(0x41, 0x50);  // power management
  f.set8(0x50, 0x10), f.set8(0x51, 0x00);  // PCI Express, last
  // The top 12 bits are the next offset, the next 4 the version and the low 16 the id: 0x14010001
  // is next 0x140, version 1, id 1.
  f.set32(0x100, 0x14010001);              // AER, next at 0x140
  f.set32(0x140, 0x00010029);              // NPEM, last
  EXPECT_EQ(device().find_capability(0x10), 0x50u);
  EXPECT_EQ(device().find_capability(0x11), kPciCapabilityAbsent);
  EXPECT_EQ(device().find_ext_capability(0x29), 0x140u);
  // The chain is now 0x40, 0x50, 0x40 and so on. A search for an id it lacks has to give up
  // instead of going round for ever.
  f.set8(0x51, 0x40);  // the last points back to the first
  EXPECT_EQ(device().find_capability(0x11), kPciCapabilityAbsent);
  f.set16(0x06, 0x00);  // no capability list, whatever the pointer says
  EXPECT_EQ(device().find_capability(0x01), kPciCapabilityAbsent);
  // The standard list is made whole again, so that the absent result below can come only from the
  // all-ones header at 0x100.
  f.set16(0x06, 0x10);
  f.set8(0x51, 0x00);
  f.set32(0x100, 0xFFFFFFFF);  // gone
  EXPECT_EQ(device().find_ext_capability(0x29), kPciCapabilityAbsent);
}

TEST_F(PciWalks, ExtendedListThatLoopsEnds) {
  sim::PciFunction& f = function();
  f.set16(0x06, 0x10);
  f.set8(0x34, 0x40);
  f.set8(0x40, 0x10), f.set8(0x41, 0x00);  // PCI Express, last
  f.set32(0x100, 0x14010001);              // AER, next at 0x140
  f.set32(0x140, 0x10010029);              // NPEM, next back at 0x100
  EXPECT_EQ(device().find_ext_capability(0x29), 0x140u);
  // No entry has this id, so the search goes right round the loop. The search for 0x29 above ends
  // at its match and would not show whether the loop is noticed.
  EXPECT_EQ(device().find_ext_capability(0x0B), kPciCapabilityAbsent);
}

TEST_F(PciWalks, AbsentFunctionsReadAllOnes) {
  // Bus 0x7F, device 0x1F, function 7, one byte each. Nothing was added there, and reads at each
  // width must give all ones instead of an error.
  const PciDevice absent(0x7F1F07, driver_);
  EXPECT_EQ(absent.read8(0), 0xFF);
  EXPECT_EQ(absent.read16(0), 0xFFFF);
  EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);
  std::string die;
  // A null handle is a valid argument here: the call succeeds and names the type "none".
  EXPECT_EQ(get_cpu_die_type(nullptr, die), 0);  // no driver channel
  EXPECT_EQ(die, "none");
}

}  // namespace
