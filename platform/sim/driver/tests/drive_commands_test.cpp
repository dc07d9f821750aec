// The driver's commands on drives: the block and test drives it serves
// itself, doorbell forwarding, internal I/O and deallocation on its NVMe
// controllers, the security protocol and PCI configuration.
#include <future>

#include "platform/sim/driver/tests/driver_fixture.h"
#include "platform/sim/wide_text.h"

namespace sim::driver_test {
namespace {

using namespace std::chrono_literals;

// Sends the driver hand-built command records and plays the GPU's part on the queues it shares,
// then looks at the result from the other side: the simulated disk's store, the controller's
// image, the driver's own state or a read back. The rings, doorbell pages and data page are found
// through the table of physical addresses fetched in SetUp. Queue tests put a command in a ring,
// ring the doorbell and poll for the completion, so a ring index used again needs its rings zeroed
// first. Internal I/O, security and PCI configuration go through the driver's handle alone.
constexpr std::uint64_t kMiB = 1 << 20;
// 192 MiB. The 256 has to agree with the drive size in the fixture's machine text.
constexpr std::uint64_t kDataBytes = (256 - 64) * kMiB;  // where the metadata reserve begins

class DriveCommands : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Fetched after the base SetUp, because the request needs the open driver handle.
    table_ = prealloc_table();
  }
  // Doorbell pages start at entry 5185: 32 for PD slots, then those of the drive groups, which is
  // why group 3 is at 5185 + 35.
  volatile std::uint8_t* pd_page(std::uint32_t slot) { return host(table_[5185 + slot]); }
  // A page the tests move data through: DG slot 3's page.
  std::uint64_t data_page() const { return table_[5185 + 35]; }

  // The server zeroes a queue's rings when it sets the queue up again.
  void rewrite_rings(std::uint32_t slot, int q) {
    // Each slot has 65 ring entries in the table and queues count from 1: slot 1, queue 2 is entry
    // 1025 + 65 + 1 = 1091.
    std::memset(host(table_[1025 + 65 * slot + q - 1], 32768), 0, 32768);
    // Clears the old phase tags too; a stale one would be taken for the completion of the next
    // command at that index.
    std::memset(host(table_[3105 + 65 * slot + q - 1], 8192), 0, 8192);
  }
  // IOCTL_PCI_INTERNAL_IO: a read fills `data`, a write sends it.
  plat::DWORD internal_io(std::uint32_t slot, std::uint32_t type, std::uint64_t offset,
                          std::vector<std::uint8_t>& data) {
    // A 40-byte header with the slot at 4, the type at 8, the byte offset at 24 and the length at
    // 32. Type 0 reads, 1 writes, and 2 carries no data and a length of 0.
    Bytes r(40);
    r.u32(4, slot).u32(8, type).u64(24, offset).u64(32, type == 2 ? 0 : data.size());
    // The bytes to write follow the header directly, so the payload grows to 40 plus their count.
    if (type == 1) r.b.insert(r.b.end(), data.begin(), data.end());
    return send(kPciInternalIo, r, type == 0 ? data.data() : nullptr,
                type == 0 ? static_cast<plat::DWORD>(data.size()) : 0);
  }
  std::u16string pdo_name(const std::string& disk_id) {
    const std::string path = machine().disk(disk_id)->interface_path();
    // Matches the device node by the disk's interface path; with no match the name comes back
    // empty.
    for (const DeviceNode& n : machine().device_tree())
      if (n.interface_path == path) return *n.property(plat::DEVPKEY_Device_PDOName);
    return {};
  }
  static Bytes blk_create(const std::u16string& name) {
    Bytes r(776);
    r.u32(4, 65);
    // UTF-16 from byte 264 to the record's end, room for 256 units. The zeros left behind the name
    // end it.
    for (std::size_t i = 0; i < name.size(); ++i) r.u16(264 + 2 * i, name[i]);
    return r;
  }

  std::vector<std::uint64_t> table_;
};

TEST_F(DriveCommands, ABlockDriveIsServedAgainstItsDiskThroughTheSlotsPage) {
  std::vector<std::uint8_t> reply(776);
  const Bytes request = blk_create(pdo_name("scsi0"));
  ASSERT_EQ(send(kBlkCreate, request, reply.data(), 776), plat::ERROR_SUCCESS);
  // The reply is the request with its first four bytes replaced by the slot given.
  const std::uint32_t slot = get32(&reply[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 4, reply.end()),
            std::vector<std::uint8_t>(request.b.begin() + 4, request.b.end()));
  std::memset(host(data_page()), 0xC3, 4096);
  // LBA 16 and 8 blocks of 512 bytes: 4096 bytes, exactly the data page.
  ASSERT_EQ(
      run_on_pd_queue(table_, slot, 1, 0, pd_page(slot), 4, io_command(nvme::kIoWrite, 16, 8, data_page())),
      nvme::kSuccess);
  std::vector<std::uint8_t> on_disk(4096);
  // Reads the disk's store directly at byte 16 * 512 = 8192, so the check does not depend on the
  // driver's read path.
  ASSERT_EQ(machine().disk("scsi0")->store().read(16 * 512, on_disk.data(), 4096), plat::ERROR_SUCCESS);
  EXPECT_EQ(on_disk, std::vector<std::uint8_t>(4096, 0xC3));
  // LBA 1 << 20 is at 512 MiB, past the end of the 256 MiB disk. Index 1 is the ring's next entry.
  EXPECT_EQ(run_on_pd_queue(table_, slot, 1, 1, pd_page(slot), 4,
                            io_command(nvme::kIoRead, 1 << 20, 8, data_page())),
            nvme::kLbaOutOfRange);

  // A reset starts the queue anew.
  ASSERT_EQ(send(kBlkReset, u32_pair(0, slot)), plat::ERROR_SUCCESS);
  // The queue starts again at index 0, where the first write's completion would otherwise still be
  // found.
  rewrite_rings(slot, 1);
  // Emptied so that 0xC3 can come from nothing but the read.
  std::memset(host(data_page()), 0, 4096);
  ASSERT_EQ(
      run_on_pd_queue(table_, slot, 1, 0, pd_page(slot), 4, io_command(nvme::kIoRead, 16, 8, data_page())),
      nvme::kSuccess);
  EXPECT_EQ(host(data_page())[4095], 0xC3);
  std::uint32_t counters[4];
  ASSERT_EQ(send(kGetTestInfo, Bytes(), counters, 16), plat::ERROR_SUCCESS);
  // The write, the refused read and the read after the reset: a refused request counts, and the
  // reset keeps the count.
  EXPECT_EQ(counters[0], 3u);  // GPU requests
  EXPECT_EQ(counters[1], 0u);

  ASSERT_EQ(send(kBlkCreate, request, reply.data(), 776), plat::ERROR_SUCCESS);
  EXPECT_EQ(get32(&reply[0]), slot);  // registered again: the same slot
  EXPECT_EQ(send(kBlkCreate, blk_create(u"\\Device\\NoSuchDisk"), reply.data(), 776),
            plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(DriveCommands, ATestDriveFollowsItsQueueWhenTheServerRewritesTheRings) {
  std::uint32_t slot = 0;
  ASSERT_EQ(send(kIdAlloc, Bytes(), &slot, 4), plat::ERROR_SUCCESS);
  std::memset(host(data_page()), 0x77, 4096);
  // Writes at LBA 0, 8 and 16 in ring entries 0 to 2, which leaves the driver's place in the queue
  // at 3.
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_EQ(run_on_pd_queue(table_, slot, 2, i, pd_page(slot), 4,
                              io_command(nvme::kIoWrite, 8 * i, 8, data_page())),
              nvme::kSuccess);
  // No reset for a test drive: the rings rewritten are its restart.
  rewrite_rings(slot, 2);
  std::memset(host(data_page()), 0, 4096);
  // Index 0 again, so the tail falls from 3 to 1 and the driver has to follow it back. LBA 16 was
  // the third write.
  ASSERT_EQ(
      run_on_pd_queue(table_, slot, 2, 0, pd_page(slot), 4, io_command(nvme::kIoRead, 16, 8, data_page())),
      nvme::kSuccess);
  EXPECT_EQ(host(data_page())[0], 0x77);
}

TEST_F(DriveCommands, ForwardedDoorbellsReachTheControllerUntilCleared) {
  const std::uint32_t slot = slot_of("nqn.test:drv1");
  // The reset makes the controller's queues, which the forwarded doorbells need.
  ASSERT_EQ(send(kPciNvmeReset, u32_pair(0, slot)), plat::ERROR_SUCCESS);
  Bytes setup(12);
  // Slot, queue and drive group id; 7 is the queue the commands below run on.
  setup.u32(0, slot).u32(4, 7).u32(8, 0);
  ASSERT_EQ(send(kDblfwSetup, setup), plat::ERROR_SUCCESS);
  // Entry 0 is drv1, the one drive this test asks a slot for.
  EXPECT_TRUE(driver_->state().slots[0].forwarding);
  std::memset(host(data_page()), 0x3C, 4096);
  // Rings the slot's page, not the controller's registers, so a completion shows that the doorbell
  // was forwarded.
  ASSERT_EQ(
      run_on_pd_queue(table_, slot, 7, 0, pd_page(slot), 4, io_command(nvme::kIoWrite, 0, 8, data_page())),
      nvme::kSuccess);
  std::vector<std::uint8_t> on_disk(4096);
  ASSERT_EQ(machine().controller("nvme1")->image().read(0, on_disk.data(), 4096), plat::ERROR_SUCCESS);
  EXPECT_EQ(on_disk[0], 0x3C);

  ASSERT_EQ(send(kDblfwClear, u32_payload(slot)), plat::ERROR_SUCCESS);
  // No completion may come, so the wait is cut to 50 ms: the test sits through all of it.
  EXPECT_EQ(run_on_pd_queue(table_, slot, 7, 1, pd_page(slot), 4,
                            io_command(nvme::kIoRead, 0, 8, data_page()), 50ms),
            0xFFFF);
  Bytes bad = setup;
  // The queue table has room for four groups, so 3 is the highest id.
  bad.u32(8, 4);  // DG id 4
  EXPECT_EQ(send(kDblfwSetup, bad), plat::ERROR_INVALID_PARAMETER);
}

// A sweep pins the drives written side by side: one drive's internal I/O
// waits while another's runs, and each drive's uses are counted apart.
TEST_F(DriveCommands, InternalIoIsHeldAndCountedPerDrive) {
  // A hold or count is keyed by the command name, optionally followed by a blank and the
  // controller's id, not its NQN.
  const std::string on_first = "IOCTL_PCI_INTERNAL_IO nvme0", on_second = "IOCTL_PCI_INTERNAL_IO nvme1";
  std::vector<std::uint8_t> data(4096, 0xDA), other(4096, 0xDB);
  driver_->hold(on_first);
  // Runs on its own thread because the call does not return until the hold is released.
  auto held = std::async(std::launch::async, [&] { return internal_io(slot_of("nqn.test:drv0"), 1, 0, data); });
  // Waits up to 5 s for the first write to reach the hold. Without this the second could finish
  // first and prove nothing.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       driver_->held(on_first) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(driver_->held(on_first), 1u);
  EXPECT_EQ(internal_io(slot_of("nqn.test:drv1"), 1, 0, other), plat::ERROR_SUCCESS);
  EXPECT_EQ(driver_->uses(on_second), 1u);
  // A held command is counted when it runs, not when it arrives.
  EXPECT_EQ(driver_->uses(on_first), 0u);
  driver_->release(on_first);
  EXPECT_EQ(held.get(), plat::ERROR_SUCCESS);
  EXPECT_EQ(driver_->uses(on_first), 1u);
  // The bare command name counts the uses on both drives.
  EXPECT_EQ(driver_->uses("IOCTL_PCI_INTERNAL_IO"), 2u);
}

// An in-process sweep puts each drive back to its bytes after any of its
// internal I/O: every one that ran is kept per drive, a write with what it
// overwrote, until recording stops.
TEST_F(DriveCommands, RecordedInternalIoKeepsEachDrivesOrderAndOverwrittenBytes) {
  const std::uint32_t first = slot_of("nqn.test:drv0"), second = slot_of("nqn.test:drv1");
  std::vector<std::uint8_t> a(4096, 0xA1), b(4096, 0xB2), c(4096, 0xC3), none;
  // Puts known bytes on the drive, which the first recorded write must then report as overwritten.
  ASSERT_EQ(internal_io(first, 1, 0, a), plat::ERROR_SUCCESS);  // before recording
  driver_->record_internal_io(true);
  ASSERT_EQ(internal_io(first, 1, 0, b), plat::ERROR_SUCCESS);
  ASSERT_EQ(internal_io(second, 1, 4096, c), plat::ERROR_SUCCESS);
  ASSERT_EQ(internal_io(first, 2, 0, none), plat::ERROR_SUCCESS);
  ASSERT_EQ(internal_io(first, 1, 0, c), plat::ERROR_SUCCESS);
  driver_->record_internal_io(false);
  // Runs after recording stops, so nvme1 keeps one entry and not two.
  ASSERT_EQ(internal_io(second, 1, 0, a), plat::ERROR_SUCCESS);

  const auto as_text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const std::map<std::string, std::vector<sim::DriveIo>> kept = driver_->recorded_internal_io();
  ASSERT_EQ(kept.size(), 2u);
  const std::vector<sim::DriveIo>& on_first = kept.at("nvme0");
  ASSERT_EQ(on_first.size(), 3u);
  EXPECT_EQ(on_first[0].old_bytes, as_text(a));
  EXPECT_EQ(on_first[0].new_bytes, as_text(b));
  EXPECT_EQ(on_first[1].type, 2u);
  // The type 2 command has no data but still holds its place between the two writes.
  EXPECT_EQ(on_first[2].old_bytes, as_text(b));
  EXPECT_EQ(on_first[2].new_bytes, as_text(c));
  ASSERT_EQ(kept.at("nvme1").size(), 1u);
  EXPECT_EQ(kept.at("nvme1")[0].offset, 4096u);
  // Nothing had been written at this offset, so the overwritten bytes are zeros.
  EXPECT_EQ(kept.at("nvme1")[0].old_bytes, std::string(4096, '\0'));
}

// A drive stopped after a counted number of its I/O: the earlier ones run.
TEST_F(DriveCommands, InternalIoIsHeldFromItsNthOnOneDrive) {
  const std::string on_first = "IOCTL_PCI_INTERNAL_IO nvme0";
  const std::uint32_t slot = slot_of("nqn.test:drv0");
  std::vector<std::uint8_t> data(4096, 0xDA);
  // Lets two I/Os on nvme0 run and holds the third.
  driver_->hold_from(on_first, 3);
  EXPECT_EQ(internal_io(slot, 1, 0, data), plat::ERROR_SUCCESS);
  // An I/O on the other drive in between must not move nvme0's count.
  EXPECT_EQ(internal_io(slot_of("nqn.test:drv1"), 1, 0, data), plat::ERROR_SUCCESS);
  EXPECT_EQ(internal_io(slot, 1, 0, data), plat::ERROR_SUCCESS);
  auto held = std::async(std::launch::async, [&] { return internal_io(slot, 1, 0, data); });
  for (auto until = std::chrono::steady_clock::now() + 5s;
       driver_->held(on_first) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(driver_->held(on_first), 1u);
  EXPECT_EQ(driver_->uses(on_first), 2u);
  driver_->release(on_first);
  EXPECT_EQ(held.get(), plat::ERROR_SUCCESS);
  // The release ends the hold for later I/O too, so this call returns without another release.
  EXPECT_EQ(internal_io(slot, 1, 0, data), plat::ERROR_SUCCESS);
  EXPECT_EQ(driver_->uses(on_first), 4u);
}

TEST_F(DriveCommands, InternalIoReachesTheWholeNamespaceAndDeallocationSparesTheMetadata) {
  const std::uint32_t slot = slot_of("nqn.test:drv0");
  std::vector<std::uint8_t> meta(8192, 0x4D), data(4096, 0xDA);
  // Two 4 KiB blocks at the very start of the reserve, where a deallocation running too far would
  // show first.
  ASSERT_EQ(internal_io(slot, 1, kDataBytes, meta), plat::ERROR_SUCCESS);
  ASSERT_EQ(internal_io(slot, 1, 0, data), plat::ERROR_SUCCESS);
  std::vector<std::uint8_t> none;
  ASSERT_EQ(internal_io(slot, 2, 0, none), plat::ERROR_SUCCESS);
  // Through a reset of the controller, which makes its queues anew.
  ASSERT_EQ(send(kPciNvmeReset, u32_pair(0, slot)), plat::ERROR_SUCCESS);
  std::vector<std::uint8_t> back(8192);
  ASSERT_EQ(internal_io(slot, 0, kDataBytes, back), plat::ERROR_SUCCESS);
  EXPECT_EQ(back, meta);

  ASSERT_EQ(send(kPciNvmeDealloc, u32_payload(slot)), plat::ERROR_SUCCESS);
  std::vector<std::uint8_t> first(4096);
  ASSERT_EQ(internal_io(slot, 0, 0, first), plat::ERROR_SUCCESS);
  // Deallocated blocks read as zeros, while the reserve below keeps its bytes.
  EXPECT_EQ(first, std::vector<std::uint8_t>(4096, 0));
  ASSERT_EQ(internal_io(slot, 0, kDataBytes, back), plat::ERROR_SUCCESS);
  EXPECT_EQ(back, meta);

  std::vector<std::uint8_t> odd(100);
  // Neither the offset nor the length of 100 is a multiple of a block.
  EXPECT_EQ(internal_io(slot, 0, 100, odd), plat::ERROR_INVALID_PARAMETER);
  // The first byte past the 256 MiB namespace.
  EXPECT_EQ(internal_io(slot, 0, 256 * kMiB, first), plat::ERROR_SECTOR_NOT_FOUND);
  EXPECT_EQ(internal_io(5, 0, 0, first), plat::ERROR_INVALID_PARAMETER);
  Bytes short_reply(40);
  // The type stays 0, a read, of 8192 bytes into a 4096-byte reply buffer.
  short_reply.u32(4, slot).u64(32, 8192);
  EXPECT_EQ(send(kPciInternalIo, short_reply, first.data(), 4096), plat::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(DriveCommands, SecurityProtocolGoesToTheDrive) {
  const std::uint32_t slot = slot_of("nqn.test:drv0");
  Bytes recv(16);
  // Protocol 1 with protocol-specific value 1 is the Level 0 Discovery request.
  recv.u32(0, slot).u8(4, 1).u16(6, 1);
  std::vector<std::uint8_t> level0(512);
  // The controller model has no security provider: it refuses the opcode.
  EXPECT_EQ(send(kSecRecv, recv, level0.data(), 512), plat::ERROR_NOT_SUPPORTED);
  // Slot 9 was not given to a drive, and that gives a different error from a drive's own refusal.
  recv.u32(0, 9);
  EXPECT_EQ(send(kSecRecv, recv, level0.data(), 512), plat::ERROR_INVALID_PARAMETER);
  Bytes pd_dgid(228);
  pd_dgid.text(0, "nqn.test:drv0").u32(224, 3);
  ASSERT_EQ(send(kPdDgidSet, pd_dgid), plat::ERROR_SUCCESS);
  EXPECT_EQ(driver_->state().slots[0].dg_id, 3);
  // As long as the name it replaces, so no letters of the old one remain.
  pd_dgid.text(0, "nqn.test:none");
  EXPECT_EQ(send(kPdDgidSet, pd_dgid), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(DriveCommands, PciConfigurationOfAnyFunctionAbsentOnesReadAllOnes) {
  const std::uint64_t nvme0 = 0x21 << 16;  // 0000:21:00.0
  auto config = [&](std::uint64_t location, std::uint32_t offset, std::uint64_t width, std::uint32_t value) {
    // The lambda returns Bytes by value, a copy made before the temporary that the setters refer
    // to is gone.
    return Bytes(24).u64(0, location).u32(8, offset).u32(12, value).u64(16, width);
  };
  std::uint32_t value = 0;
  ASSERT_EQ(send(kPciConfigRead, config(nvme0, 0, 2, 0), &value, 4), plat::ERROR_SUCCESS);
  // The vendor id is the first two bytes of configuration space.
  EXPECT_EQ(value, 0x1D7Au);
  // Offset 4 is the command register; 0x0006 sets memory space and bus master enable.
  ASSERT_EQ(send(kPciConfigWrite, config(nvme0, 4, 2, 0x0006)), plat::ERROR_SUCCESS);
  ASSERT_EQ(send(kPciConfigRead, config(nvme0, 4, 2, 0), &value, 4), plat::ERROR_SUCCESS);
  EXPECT_EQ(value & 0x0006, 0x0006u);
  ASSERT_EQ(send(kPciConfigRead, config(0x77 << 16, 0, 4, 0), &value, 4), plat::ERROR_SUCCESS);
  // A read of an absent function succeeds with all ones, as on a real bus, but a write to it below
  // is an error.
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(send(kPciConfigWrite, config(0x77 << 16, 4, 2, 1)), plat::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(send(kPciConfigRead, config(nvme0, 0, 3, 0), &value, 4), plat::ERROR_INVALID_PARAMETER);
  // Arms the next configuration read to fail, and the driver must pass that error on unchanged.
  machine().pci().faults().fail_nth("read", 1, plat::ERROR_GEN_FAILURE);
  EXPECT_EQ(send(kPciConfigRead, config(nvme0, 0, 2, 0), &value, 4), plat::ERROR_GEN_FAILURE);
}

}  // namespace
}  // namespace sim::driver_test
