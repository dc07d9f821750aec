// The NVMe controller model driven the way a driver drives hardware: registers
// through MMIO writes, commands and data through simulated physical memory.
#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "machine_fixture.h"
#include "platform/sim/machine/nvme_defs.h"
#include "platform/sim/mmio.h"

namespace sim::testing {
namespace {

using namespace nvme;

// A minimal host driver: admin queue plus one I/O queue pair.
class QueueDriver {
 public:
  // Each ring starts on a page boundary. 64 admin commands of 64 bytes fill their page exactly,
  // and 64 completions of 16 bytes need 1024 bytes of theirs.
  QueueDriver(NvmeController& c, std::uint32_t io_entries) : c_(c), io_entries_(io_entries) {
    PhysicalMemory& mem = PhysicalMemory::instance();
    admin_sq_ = mem.allocate(4096, 4096, 0);
    admin_cq_ = mem.allocate(4096, 4096, 0);
    io_sq_ = mem.allocate(io_entries * sizeof(Command), 4096, 0);
    io_cq_ = mem.allocate(io_entries * sizeof(Completion), 4096, 0);
  }
  ~QueueDriver() {
    for (auto* r : {admin_sq_, admin_cq_, io_sq_, io_cq_}) PhysicalMemory::instance().release(r->phys);
  }

  void write_reg(std::uint32_t offset, std::uint32_t value) { mmio_write32(c_.registers() + offset, value); }
  std::uint32_t read_reg(std::uint32_t offset) {
    return sim::load_word32(c_.registers() + offset);
  }

  bool enable() {
    // Both sizes are zero-based, so 63 means 64 entries: the submission ring in the low half, the
    // completion ring in the high half. The count must agree with the 64 that submit() uses for
    // queue 0.
    write_reg(kRegAqa, (63u << 16) | 63u);
    // The ring addresses are 64 bits wide and go in as two 32-bit halves. They must be in place
    // before the enable bit is written, as the controller takes them up when it is enabled.
    write_reg(kRegAsq, static_cast<std::uint32_t>(admin_sq_->phys));
    write_reg(kRegAsq + 4, static_cast<std::uint32_t>(admin_sq_->phys >> 32));
    write_reg(kRegAcq, static_cast<std::uint32_t>(admin_cq_->phys));
    write_reg(kRegAcq + 4, static_cast<std::uint32_t>(admin_cq_->phys >> 32));
    // Entry sizes are given as powers of two: 6 for 64-byte commands and 4 for 16-byte
    // completions.
    write_reg(kRegCc, kCcEnable | (6u << 16) | (4u << 20));
    return wait_for([&] { return read_reg(kRegCsts) & kCstsReady; });
  }

  bool create_io_queues() {
    Command cq{};
    cq.opcode = kAdminCreateCq;
    cq.prp1 = io_cq_->phys;
    // The queue id is in the low half and the zero-based size in the high half: 16 entries give
    // 0x000F0001.
    cq.cdw10 = 1 | ((io_entries_ - 1) << 16);
    cq.cdw11 = 1;
    Command sq{};
    sq.opcode = kAdminCreateSq;
    sq.prp1 = io_sq_->phys;
    sq.cdw10 = 1 | ((io_entries_ - 1) << 16);
    // Bit 0 says the ring is contiguous, and the high half names completion queue 1.
    sq.cdw11 = 1 | (1u << 16);
    // The completion queue comes first because the submission queue refers to it; if it is
    // refused, the second command is not sent.
    return admin(cq) == kSuccess && admin(sq) == kSuccess;
  }

  std::uint16_t admin(Command cmd) { return submit(0, cmd); }
  std::uint16_t io(Command cmd) { return submit(1, cmd); }

  // Submits one command and waits for its completion; the status, or 0xFFFF on timeout.
  std::uint16_t submit(std::uint16_t q, Command cmd) {
    // The queue number indexes a two-element array, so only 0 (admin) and 1 (I/O) are valid.
    Queue& queue = queues_[q];
    const MemoryRegion* sq = q ? io_sq_ : admin_sq_;
    const MemoryRegion* cq = q ? io_cq_ : admin_cq_;
    const std::uint32_t entries = q ? io_entries_ : 64;
    cmd.cid = next_cid_++;
    // The command must be in the ring before the doorbell is written, because the doorbell is what
    // tells the controller to fetch it.
    std::memcpy(sq->host + queue.sq_tail * sizeof(Command), &cmd, sizeof cmd);
    queue.sq_tail = (queue.sq_tail + 1) % entries;
    write_reg(sq_tail_doorbell(q, c_.config().doorbell_stride), queue.sq_tail);
    // Commands go one at a time, so the next completion belongs in the slot at cq_head. It is new
    // once its phase bit equals the phase of the current lap; until then the slot holds zeros or
    // an entry of the lap before. The status is loaded atomically as the controller writes it
    // while this thread polls.
    auto* slot = reinterpret_cast<Completion*>(cq->host + queue.cq_head * sizeof(Completion));
    const bool done = wait_for([&] {
      return completion_phase(std::atomic_ref<std::uint16_t>(slot->status).load()) == queue.phase;
    });
    // A timeout leaves the head and phase where they were although the tail has moved, so a late
    // completion would land in the slot that the next submit on this queue looks at.
    if (!done) return 0xFFFF;
    last_ = *slot;
    // The controller inverts the phase bit on every lap. With 16 entries, commands 0 to 15
    // complete with phase 1 and commands 16 to 31 with phase 0, so the expected phase flips
    // exactly when the head returns to 0.
    if (++queue.cq_head == entries) {
      queue.cq_head = 0;
      queue.phase = !queue.phase;
    }
    // Gives the slot back to the controller; without it the completion ring would fill up and take
    // no more entries.
    write_reg(cq_head_doorbell(q, c_.config().doorbell_stride), queue.cq_head);
    EXPECT_EQ(last_.cid, cmd.cid);
    return completion_status(last_.status);
  }

  const Completion& last() const { return last_; }
  bool phase(std::uint16_t q) const { return queues_[q].phase; }

  // Polls for up to five seconds and yields between tries. The condition is tested before the
  // clock, so one that already holds returns at once.
  template <class F>
  static bool wait_for(F ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  struct Queue {
    // These are ring indexes, not byte offsets, and both stay below the ring's entry count.
    std::uint32_t sq_tail = 0, cq_head = 0;
    // A fresh ring is expected to hold zeros, so the first lap must be marked by a 1.
    bool phase = true;
  };
  // Held by reference, so the controller must outlive the driver.
  NvmeController& c_;
  const std::uint32_t io_entries_;
  const MemoryRegion *admin_sq_, *admin_cq_, *io_sq_, *io_cq_;
  Queue queues_[2];
  std::uint16_t next_cid_ = 1;
  Completion last_{};
};

// A data buffer in physical memory described by PRPs, with a PRP list page.
struct DataBuffer {
  // The region is page-aligned, so the offset is also where the data starts within its page. The
  // list has its own pages and is used only by transfers too long for two PRPs.
  DataBuffer(std::size_t bytes, std::size_t offset) : offset(offset) {
    region = PhysicalMemory::instance().allocate(bytes + offset + 4096, 4096, 0);
    list = PhysicalMemory::instance().allocate(8192, 4096, 0);
  }
  ~DataBuffer() {
    PhysicalMemory::instance().release(region->phys);
    PhysicalMemory::instance().release(list->phys);
  }
  std::uint8_t* data() { return region->host + offset; }
  // PRP1 at the buffer's start; PRP2 the second page or a list of the rest.
  void describe(Command& cmd, std::size_t bytes) {
    cmd.prp1 = region->phys + offset;
    // Bytes left in the first page, which PRP1 alone covers: 4096 at offset 0, 3072 at offset
    // 1024.
    const std::size_t first = 4096 - offset % 4096;
    if (bytes <= first) return;
    // 4096 bytes at offset 512 leave 3584 in the first page and 512 for the second, so PRP2 points
    // straight at the second page.
    if (bytes - first <= 4096) {
      cmd.prp2 = region->phys + offset + first;
      return;
    }
    auto* entries = reinterpret_cast<std::uint64_t*>(list->host);
    std::size_t n = 0;
    // The first entry starts where PRP1's page ends, so each address is page-aligned. For 16384
    // bytes at offset 1024, first is 3072 and the loop stops at 3072, 7168, 11264 and 15360, which
    // makes four entries.
    for (std::size_t at = first; at < bytes; at += 4096) entries[n++] = region->phys + offset + at;
    cmd.prp2 = list->phys;
  }
  const MemoryRegion* region;
  const MemoryRegion* list;
  std::size_t offset;
};

// Builds a read or write on namespace 1 without data pointers; the caller adds them with
// describe(). The block count is stored zero-based, so it must be at least 1: zero would wrap to
// the largest value.
Command rw(std::uint8_t opcode, std::uint64_t lba, std::uint32_t blocks) {
  Command c{};
  c.opcode = opcode;
  c.nsid = 1;
  c.cdw10 = static_cast<std::uint32_t>(lba);
  c.cdw11 = static_cast<std::uint32_t>(lba >> 32);
  c.cdw12 = blocks - 1;
  return c;
}

// Identify Controller, its data into `buf`.
Command identify_controller(DataBuffer& buf) {
  Command id{};
  id.opcode = kAdminIdentify;
  id.cdw10 = kCnsController;
  buf.describe(id, 4096);
  return id;
}

class NvmeQueues : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ctrl_ = machine().controller("nvme0");
    // Small rings, so that a test can go round them several times with few commands.
    driver_ = std::make_unique<QueueDriver>(*ctrl_, 16);
    ASSERT_TRUE(driver_->enable());
    ASSERT_TRUE(driver_->create_io_queues());
  }
  // The driver goes while ctrl_ still keeps alive the controller it refers to.
  void TearDown() override { driver_.reset(); }

  // The size should be a multiple of 512: the block count is rounded down while the PRPs cover the
  // full byte count.
  std::uint16_t transfer(std::uint8_t opcode, std::uint64_t lba, std::size_t bytes, DataBuffer& buf) {
    Command c = rw(opcode, lba, static_cast<std::uint32_t>(bytes / 512));
    buf.describe(c, bytes);
    return driver_->io(c);
  }

  std::shared_ptr<NvmeController> ctrl_;
  std::unique_ptr<QueueDriver> driver_;
};

TEST_F(NvmeQueues, ReadsBackWhatWasWrittenThroughPrpForms) {
  struct Case {
    const char* form;
    std::size_t bytes, offset;
  };
  // The largest case is 131072 bytes, or 32 pages of 4096, which is the mdts_pages limit in the
  // machine text.
  const Case cases[] = {
      {"one block in one page", 512, 0},
      {"PRP1 only, offset into the page", 1024, 2048},
      {"PRP1 and PRP2", 8192, 0},
      {"PRP2 after an offset PRP1", 4096, 512},
      {"PRP list", 65536, 0},
      {"PRP list after an offset PRP1", 16384, 1024},
      {"the whole transfer size", 131072, 0},
  };
  std::uint64_t lba = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    DataBuffer out(c.bytes, c.offset), in(c.bytes, c.offset);
    // The start block is mixed into the pattern, so each case writes different data and a read of
    // an earlier case's blocks would not match.
    for (std::size_t i = 0; i < c.bytes; ++i) out.data()[i] = static_cast<std::uint8_t>(i * 7 + lba);
    ASSERT_EQ(transfer(kIoWrite, lba, c.bytes, out), kSuccess);
    ASSERT_EQ(transfer(kIoRead, lba, c.bytes, in), kSuccess);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), c.bytes), 0);
    // Three unused blocks between cases keep them apart and vary the alignment on the medium: the
    // start blocks run 0, 4, 9, 28, 39, 170, 205.
    lba += c.bytes / 512 + 3;
  }
}

TEST_F(NvmeQueues, CompletionRingWrapsWithPhaseTags) {
  DataBuffer buf(512, 0);
  std::vector<bool> phases;
  for (int i = 0; i < 40; ++i) {  // 16-entry rings, wrapped twice over
    // Taken before the command, because submit() flips the phase after using the ring's last slot.
    phases.push_back(driver_->phase(1));
    ASSERT_EQ(transfer(kIoWrite, i, 512, buf), kSuccess) << "command " << i;
    EXPECT_EQ(completion_phase(driver_->last().status), phases.back());
    EXPECT_EQ(driver_->last().sq_id, 1);
    // The completion reports how far the controller has read the submission ring: 1 after the
    // first command, and 0 again after the sixteenth.
    EXPECT_EQ(driver_->last().sq_head, (i + 1) % 16);
  }
  EXPECT_TRUE(phases[15]);  // the last slot before the first wrap
  EXPECT_FALSE(phases[16]);
  EXPECT_FALSE(phases[31]);
  EXPECT_TRUE(phases[32]);
}

TEST_F(NvmeQueues, MediaErrorRangeFailsOnlyItsReads) {
  // Covers blocks 100 to 107. The 4096-byte reads below take eight blocks each: 96 to 103
  // overlaps, while 108 to 115 and 92 to 99 touch its edges from outside.
  ctrl_->add_media_error(100, 8);
  DataBuffer buf(4096, 0);
  EXPECT_EQ(transfer(kIoRead, 104, 512, buf), kUnrecoveredReadError);
  EXPECT_EQ(transfer(kIoRead, 96, 4096, buf), kUnrecoveredReadError);  // overlaps the range
  EXPECT_EQ(transfer(kIoRead, 108, 4096, buf), kSuccess);
  EXPECT_EQ(transfer(kIoRead, 92, 4096, buf), kSuccess);
  EXPECT_EQ(transfer(kIoWrite, 100, 4096, buf), kSuccess);
}

TEST_F(NvmeQueues, RefusesBadCommands) {
  DataBuffer buf(4096, 0);
  const std::uint64_t blocks = ctrl_->block_count();
  // The first of the two blocks is the last one on the namespace, so only the end of the range is
  // out of bounds.
  Command past_end = rw(kIoRead, blocks - 1, 2);
  buf.describe(past_end, 1024);
  EXPECT_EQ(driver_->io(past_end), kLbaOutOfRange);
  Command wrong_ns = rw(kIoRead, 0, 1);
  wrong_ns.nsid = 2;
  buf.describe(wrong_ns, 512);
  EXPECT_EQ(driver_->io(wrong_ns), kInvalidNamespace);
  // 257 blocks against a limit of 256. The PRPs describe only 4096 bytes, so the size has to be
  // refused before any data moves.
  Command too_large = rw(kIoRead, 0, 32 * 8 + 1);  // one block over 32 pages
  buf.describe(too_large, 4096);
  EXPECT_EQ(driver_->io(too_large), kInvalidField);
  Command unmapped = rw(kIoRead, 0, 1);
  unmapped.prp1 = 0x10;  // no memory there
  EXPECT_EQ(driver_->io(unmapped), kDataTransferError);
  // 16 blocks are 8192 bytes, so PRP2 is the second page itself and must have no offset within it;
  // adding 8 breaks that rule alone.
  Command misaligned_prp2 = rw(kIoRead, 0, 16);
  buf.describe(misaligned_prp2, 8192);
  misaligned_prp2.prp2 += 8;
  EXPECT_EQ(driver_->io(misaligned_prp2), kPrpOffsetInvalid);
  Command unknown{};
  unknown.opcode = 0x7F;
  unknown.nsid = 1;
  EXPECT_EQ(driver_->io(unknown), kInvalidOpcode);
}

TEST_F(NvmeQueues, DeallocatedBlocksReadAsZeros) {
  DataBuffer buf(4096, 0);
  // A nonzero fill, so that zeros in this buffer at the end can only have come from the read.
  std::memset(buf.data(), 0xAB, 4096);
  ASSERT_EQ(transfer(kIoWrite, 0, 4096, buf), kSuccess);
  DataBuffer ranges(4096, 0);
  // The fields are attributes, length in blocks and first block: eight blocks from 0, exactly the
  // 4096 bytes just written.
  DsmRange range{0, 8, 0};
  std::memcpy(ranges.data(), &range, sizeof range);
  // cdw10 stays 0, which means one range, as that count is zero-based too.
  Command dsm{};
  dsm.opcode = kIoDatasetManagement;
  dsm.nsid = 1;
  dsm.cdw11 = kDsmDeallocate;
  dsm.prp1 = ranges.region->phys;
  ASSERT_EQ(driver_->io(dsm), kSuccess);
  ASSERT_EQ(transfer(kIoRead, 0, 4096, buf), kSuccess);
  EXPECT_EQ(buf.data()[0], 0);
  EXPECT_EQ(buf.data()[4095], 0);
}

// The first controller with its blocks in memory: the same commands, no image file.
class NvmeQueuesInMemory : public NvmeQueues {
 protected:
  const char* machine_text() const override {
    // Static because the caller gets a bare pointer into the string, which has to outlive this
    // call.
    static const std::string text = [] {
      std::string t = kTestMachine;
      const std::string id = "{id: nvme0, ";
      // The search text must match the entry in kTestMachine to the letter; if it is not found,
      // replace() throws std::out_of_range.
      return t.replace(t.find(id), id.size(), id + "in_memory: true, ");
    }();
    return text.c_str();
  }
};

TEST_F(NvmeQueuesInMemory, KeepsWritesDeallocationAndMediaErrorsWithoutAnImage) {
  EXPECT_FALSE(std::filesystem::exists(root_ / "machine" / "images" / "nvme0.img"));
  // The second controller still has its image, which shows that the folder and naming scheme
  // checked above are the right ones.
  EXPECT_TRUE(std::filesystem::exists(root_ / "machine" / "images" / "nvme1.img"));
  DataBuffer out(65536, 1024), in(65536, 1024);
  for (std::size_t i = 0; i < 65536; ++i) out.data()[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_EQ(transfer(kIoWrite, 7, 65536, out), kSuccess);  // a PRP list, off a page boundary
  ASSERT_EQ(transfer(kIoRead, 7, 65536, in), kSuccess);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 65536), 0);

  // Blocks 9 to 28, or bytes 4608 to 14847: the tail of one 4096-byte page, one whole page and the
  // head of another.
  ASSERT_EQ(ctrl_->image().trim(9 * 512, 20 * 512), plat::ERROR_SUCCESS);  // partial pages at both ends
  ASSERT_EQ(transfer(kIoRead, 7, 65536, in), kSuccess);
  for (std::size_t i = 0; i < 65536; ++i) {
    // The read starts at block 7, so the trimmed blocks 9 to 28 are blocks 2 to 21 of the buffer.
    // The bytes around them must still hold what was written.
    const bool trimmed = i >= 2 * 512 && i < 22 * 512;
    ASSERT_EQ(in.data()[i], trimmed ? 0 : out.data()[i]) << i;
  }

  ctrl_->add_media_error(100, 8);
  EXPECT_EQ(transfer(kIoRead, 96, 4096, in), kUnrecoveredReadError);
  EXPECT_EQ(transfer(kIoWrite, 100, 4096, out), kSuccess);
}

TEST_F(NvmeQueues, AdminIdentifyLogAndFeatures) {
  DataBuffer buf(4096, 0);
  ASSERT_EQ(driver_->admin(identify_controller(buf)), kSuccess);
  // The subsystem NQN sits at byte 768 of the identify data.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + 768), "nqn.test:ctrl0");
  // The limit is a power of two in units of the minimum page size: 2 to the 5th is 32.
  EXPECT_EQ(buf.data()[77], 5);  // MDTS: 32 pages
  Command log{};
  log.opcode = kAdminGetLogPage;
  // The length is a zero-based count of 4-byte words: 127 means 128 words, or 512 bytes.
  log.cdw10 = kLogSmartHealth | (127u << 16);
  buf.describe(log, 512);
  ASSERT_EQ(driver_->admin(log), kSuccess);
  // The composite temperature in kelvin, little-endian and not aligned, hence put together from
  // two bytes.
  EXPECT_EQ(buf.data()[1] | (buf.data()[2] << 8), 310);
  Command set{};
  set.opcode = kAdminSetFeatures;
  set.cdw10 = kFeatureVolatileWriteCache;
  set.cdw11 = 0;
  ASSERT_EQ(driver_->admin(set), kSuccess);
  Command get{};
  get.opcode = kAdminGetFeatures;
  get.cdw10 = kFeatureVolatileWriteCache;
  ASSERT_EQ(driver_->admin(get), kSuccess);
  // Get Features returns its value in the completion entry, not in a data buffer, so it is read
  // from the last completion.
  EXPECT_EQ(driver_->last().result, 0u);
  Command queues{};
  queues.opcode = kAdminCreateSq;
  queues.cdw10 = 1 | (15u << 16);  // queue 1 exists already
  queues.cdw11 = 1 | (1u << 16);
  queues.prp1 = buf.region->phys;
  EXPECT_EQ(driver_->admin(queues), kInvalidQueueId);
}

TEST_F(NvmeQueues, FaultKnobFailsTheNthCommand) {
  DataBuffer buf(512, 0);
  // The second matching command fails and the third succeeds again, so the knob fires once and
  // does not stick.
  ctrl_->faults().fail_nth("io:02", 2, kInternalError);
  EXPECT_EQ(transfer(kIoRead, 0, 512, buf), kSuccess);
  EXPECT_EQ(transfer(kIoRead, 0, 512, buf), kInternalError);
  EXPECT_EQ(transfer(kIoRead, 0, 512, buf), kSuccess);
}

TEST_F(NvmeQueues, VanishedControllerReadsAllOnesAndCompletesNothing) {
  ASSERT_EQ(machine().set_controller_present("nvme0", false), 0);
  EXPECT_EQ(driver_->read_reg(kRegCsts), 0xFFFFFFFFu);
  // A two-byte read at offset 0 is the vendor id, and all ones there means that no device answers.
  EXPECT_EQ(machine().pci().read(ctrl_->config().pci.packed(), 0, 2), 0xFFFFu);
  ASSERT_EQ(machine().set_controller_present("nvme0", true), 0);
  // Ready is off after the return, so the old queues are no longer usable without a new enable.
  EXPECT_TRUE(QueueDriver::wait_for([&] { return driver_->read_reg(kRegCsts) == 0; }));  // back, reset
}

// A command the controller was running when it vanished completes nothing:
// its host may have released the queue's memory by then. The write is held
// until the unplug itself releases it.
TEST_F(NvmeQueues, ACommandRunningWhenTheControllerVanishesPostsNoCompletion) {
  DataBuffer buf(512, 0);
  ctrl_->hold_writes_from(0);
  // Not atomic: the writer thread sets it and this thread reads it only after the join. It starts
  // as success, so it has to be overwritten for the test to pass.
  std::uint16_t status = kSuccess;
  std::thread writer([&] { status = transfer(kIoWrite, 0, 512, buf); });
  // The unplug must find the command already running; otherwise the controller could vanish before
  // taking it up, which is another case.
  EXPECT_TRUE(QueueDriver::wait_for([&] { return ctrl_->held_commands() == 1; }));
  ctrl_->set_present(false);
  // Takes about five seconds, because the writer's submit has to run into its timeout to show that
  // nothing was posted.
  writer.join();
  EXPECT_EQ(status, 0xFFFF) << "a completion was posted after the unplug";
}

// A replug waits for the worker to reset the controller; an unplug while it
// waits cancels it, and the replug's caller returns. The worker is kept in the
// interrupt handler of an admin completion meanwhile, so the unplug lands
// while the replug is pending; once the worker has taken up every kick, the
// controller is still absent.
TEST_F(NvmeQueues, UnplugWhileAReplugWaitsStaysUnplugged) {
  struct Gate {
    std::atomic<bool> entered{false}, open{false};
  };
  // The handler keeps its own share of the gate, so the flags stay valid for as long as the
  // controller holds the handler.
  const auto gate = std::make_shared<Gate>();
  ctrl_->set_interrupt_handler([gate](std::uint16_t) {
    gate->entered = true;
    while (!gate->open) std::this_thread::yield();
  });
  DataBuffer buf(4096, 0);
  // The completion is in the ring before the handler runs, so this returns although the handler is
  // about to block.
  EXPECT_EQ(driver_->admin(identify_controller(buf)), kSuccess);
  EXPECT_TRUE(QueueDriver::wait_for([&] { return gate->entered.load(); }));

  ctrl_->set_present(false);
  // Read before the thread starts, so that a higher count later shows the replug has made its
  // request.
  const std::uint64_t asked = ctrl_->kicks_asked();
  std::thread replug([&] { ctrl_->set_present(true); });
  EXPECT_TRUE(QueueDriver::wait_for([&] { return ctrl_->kicks_asked() > asked; }));  // it waits
  // Must come before the gate opens; the other way round, the worker could finish the replug first
  // and there would be nothing to cancel.
  ctrl_->set_present(false);
  gate->open = true;
  replug.join();
  EXPECT_TRUE(QueueDriver::wait_for([&] { return ctrl_->kicks_taken() == ctrl_->kicks_asked(); }));
  EXPECT_FALSE(ctrl_->present());
  EXPECT_EQ(driver_->read_reg(kRegCsts), 0xFFFFFFFFu);
  ctrl_->set_interrupt_handler(nullptr);
}

TEST_F(NvmeQueues, DisablingTheControllerDropsItsQueues) {
  driver_->write_reg(kRegCc, 0);
  // The controller has to report not ready before it is enabled again.
  ASSERT_TRUE(QueueDriver::wait_for([&] { return (driver_->read_reg(kRegCsts) & kCstsReady) == 0; }));
  // A second driver brings fresh rings with its indexes at 0 and its phase at 1. The first
  // driver's counters belong to the queues that were just dropped.
  QueueDriver again(*ctrl_, 16);
  ASSERT_TRUE(again.enable());
  EXPECT_TRUE(again.create_io_queues());  // queue ids 1 are free again
}

}  // namespace
}  // namespace sim::testing
