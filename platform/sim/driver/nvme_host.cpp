/*
 * Runs one NVMe controller through its registers: an admin queue, one I/O queue of the driver's
 * own, and further I/O queues on rings that the caller supplies. Public operations take mutex_,
 * and those that send I/O or security commands first bring the controller up if needed. A command
 * then goes through run, which puts it in a ring, rings the doorbell and waits for the completion.
 * Data travels in buffers from the shared page pool, not in the caller's memory. The interrupt
 * handler touches only a counter with its own mutex, so it does not need mutex_.
 */
#include "platform/sim/driver/nvme_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/sim/driver/little_endian.h"
#include "platform/sim/driver/nvme_status.h"
#include "platform/sim/driver/transfer_buffer.h"
#include "platform/sim/machine/physical_memory.h"
#include "platform/sim/mmio.h"

namespace sim::driver {
namespace {

using namespace std::chrono_literals;
using plat::DWORD;

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kAdminDepth = 32;
// 64 commands of 64 bytes fill the one page that the submission ring has, so a greater depth would
// need more memory.
constexpr std::uint32_t kOwnDepth = 64;
// Both fields hold a log2: 6 stands for 64 bytes and 4 for 16.
constexpr std::uint32_t kCcIoQueueEntrySizes = 6u << 16 | 4u << 20;  // 64-byte SQ, 16-byte CQ entries

// The constructor and enable both take the depth from here. The host's cursors and the controller
// must agree on it, or they would wrap at different places.
std::uint32_t own_depth(const NvmeController& c) { return std::min(kOwnDepth, c.config().queue_entries); }

// A failed allocation gives null here, so the constructor can still build its rings; enable
// refuses to run without the memory.
std::uint8_t* page_of(const MemoryRegion* region, int page) {
  return region ? region->host + std::size_t{kPage} * page : nullptr;
}
std::uint64_t phys_of(const MemoryRegion* region, int page) {
  return region->phys + std::uint64_t{kPage} * page;
}

nvme::Command command_of(std::uint8_t opcode) {
  nvme::Command c{};
  c.opcode = opcode;
  return c;
}

}  // namespace

// The four pages are the admin submission and completion rings, then the driver's own pair. The
// rings are built from queues_memory_, so it must be initialised before them.
NvmeHost::NvmeHost(std::shared_ptr<NvmeController> controller, PagePool& pages)
    : controller_(std::move(controller)),
      pages_(pages),
      queues_memory_(PhysicalMemory::instance().allocate(4 * kPage, kPage, controller_->config().numa_node)),
      admin_(page_of(queues_memory_, 0), page_of(queues_memory_, 1), kAdminDepth),
      own_(page_of(queues_memory_, 2), page_of(queues_memory_, 3), own_depth(*controller_)) {
  // The handler holds the counter weakly, so an interrupt that arrives after this object is gone
  // finds nothing and does nothing.
  std::weak_ptr<Interrupts> weak = interrupts_;
  controller_->set_interrupt_handler([weak](std::uint16_t) {
    if (auto irq = weak.lock()) {
      {
        AnnotatedLock lock(irq->mutex);
        ++irq->count;
      }
      irq->raised.notify_all();
    }
  });
}

NvmeHost::~NvmeHost() {
  // The order matters: first no more interrupts, then the controller is disabled, and only then is
  // the ring memory released, because an enabled controller could still write to it.
  controller_->set_interrupt_handler(nullptr);
  {
    AnnotatedLock lock(mutex_);
    if (enabled_ && !vanished()) set_enabled(false);
  }
  if (queues_memory_) PhysicalMemory::instance().release(queues_memory_->phys);
}

std::uint32_t NvmeHost::load(std::uint32_t offset) const {
  return load_word32(controller_->registers() + offset);
}

void NvmeHost::store(std::uint32_t offset, std::uint32_t value) const {
  mmio_write32(controller_->registers() + offset, value);
}

// A device that has left the bus reads as all ones.
bool NvmeHost::vanished() const { return load(nvme::kRegCsts) == 0xFFFFFFFF; }

DWORD NvmeHost::set_enabled(bool enable) {
  const std::uint32_t cc = load(nvme::kRegCc);
  // Enabling also clears the shutdown field and sets the entry sizes. Disabling clears the enable
  // bit and leaves the rest.
  store(nvme::kRegCc,
        enable ? (cc & ~nvme::kCcShnMask) | nvme::kCcEnable | kCcIoQueueEntrySizes : cc & ~nvme::kCcEnable);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(controller_->config().timeout_ms);
  for (;;) {
    const std::uint32_t csts = load(nvme::kRegCsts);
    // All ones must be tested first, because that value also has the fatal and ready bits set.
    if (csts == 0xFFFFFFFF) return plat::ERROR_DEVICE_NOT_CONNECTED;
    if (csts & nvme::kCstsFatal) return plat::ERROR_IO_DEVICE;
    if (((csts & nvme::kCstsReady) != 0) == enable) break;
    if (std::chrono::steady_clock::now() > deadline) return plat::ERROR_IO_DEVICE;
    std::this_thread::sleep_for(20us);
  }
  enabled_ = enable;
  // A disabled controller forgets its queue positions, so the host's cursors go back to the start
  // as well. The ring memory is zeroed in enable.
  if (!enable) {
    admin_.restart();
    own_.restart();
  }
  return plat::ERROR_SUCCESS;
}

// The full start: disable, clear the rings, set the admin queue, enable, then create the I/O
// queues through it. The depth applies only to the caller's queues and is not used when there are
// none.
DWORD NvmeHost::enable(const std::vector<QueueRings>& queues, std::uint32_t depth) {
  if (!queues_memory_) return plat::ERROR_NOT_ENOUGH_MEMORY;
  if (vanished()) return plat::ERROR_DEVICE_NOT_CONNECTED;
  if (DWORD e = set_enabled(false)) return e;
  // Fresh rings: no completion of the controller's last life is taken for new.
  std::memset(queues_memory_->host, 0, 4 * kPage);
  // The admin registers are written while the controller is disabled, as it takes them over when
  // enabled. Sizes are zero-based, so 32 entries are written as 31 in both halves.
  store(nvme::kRegAqa, (kAdminDepth - 1) << 16 | (kAdminDepth - 1));
  const std::uint64_t asq = phys_of(queues_memory_, 0), acq = phys_of(queues_memory_, 1);
  store(nvme::kRegAsq, static_cast<std::uint32_t>(asq));
  store(nvme::kRegAsq + 4, static_cast<std::uint32_t>(asq >> 32));
  store(nvme::kRegAcq, static_cast<std::uint32_t>(acq));
  store(nvme::kRegAcq + 4, static_cast<std::uint32_t>(acq >> 32));
  if (DWORD e = set_enabled(true)) return e;
  // Interrupts on for the driver's own queue (vector 1), off for the GPU's.
  auto create = [&](std::uint16_t qid, std::uint64_t sq, std::uint64_t cq, std::uint32_t entries,
                    bool interrupts) DRAVO_REQUIRES(mutex_) -> DWORD {
    // The completion queue comes first, because the submission queue names it when it is created.
    nvme::Command c = command_of(nvme::kAdminCreateCq);
    c.prp1 = cq;
    c.cdw10 = (entries - 1) << 16 | qid;
    c.cdw11 = (interrupts ? (1u << 16 | 0x2) : 0) | 0x1;
    if (DWORD e = admin(c)) return e;
    c = command_of(nvme::kAdminCreateSq);
    c.prp1 = sq;
    c.cdw10 = (entries - 1) << 16 | qid;
    // The high half ties the submission queue to the completion queue with the same id.
    c.cdw11 = std::uint32_t{qid} << 16 | 0x1;
    return admin(c);
  };
  if (DWORD e = create(own_qid(), phys_of(queues_memory_, 2), phys_of(queues_memory_, 3),
                       own_depth(*controller_), true))
    return e;
  for (std::size_t i = 0; i < queues.size(); ++i)
    if (DWORD e = create(static_cast<std::uint16_t>(i + 1), queues[i].sq, queues[i].cq, depth, false))
      return e;
  return plat::ERROR_SUCCESS;
}

DWORD NvmeHost::ensure_enabled() {
  // The ready bit is read as well as the flag, so a controller that was reset by other means is
  // started again. Starting it from here creates only the driver's own queue; the caller's queues
  // come back with reset.
  if (enabled_ && (load(nvme::kRegCsts) & nvme::kCstsReady) && !vanished()) return plat::ERROR_SUCCESS;
  return enable({}, 0);
}

DWORD NvmeHost::reset(const std::vector<QueueRings>& queues, std::uint32_t depth) {
  AnnotatedLock lock(mutex_);
  return enable(queues, depth);
}

DWORD NvmeHost::disable() {
  AnnotatedLock lock(mutex_);
  if (vanished()) return plat::ERROR_DEVICE_NOT_CONNECTED;
  return set_enabled(false);
}

// Does not enable the controller itself, because enable sends its queue creation through here.
// Other callers must call ensure_enabled first.
DWORD NvmeHost::admin(nvme::Command command) { return run(admin_, 0, command); }

DWORD NvmeHost::own_io(nvme::Command command) {
  if (DWORD e = ensure_enabled()) return e;
  command.nsid = 1;
  return run(own_, own_qid(), command);
}

// Commands are sent one at a time under mutex_, so the next new completion is taken as the answer
// to this one.
DWORD NvmeHost::run(HostRings& rings, std::uint16_t qid, nvme::Command command) {
  command.cid = next_cid_++;
  std::uint64_t seen;
  {
    AnnotatedLock lock(interrupts_->mutex);
    // The count is read before the doorbell rings, so an interrupt that comes before the wait
    // begins is still noticed.
    seen = interrupts_->count;
  }
  store(nvme::sq_tail_doorbell(qid, controller_->config().doorbell_stride), rings.put(command));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(controller_->config().timeout_ms);
  for (;;) {
    if (const auto done = rings.take()) {
      // Tells the controller that the completion slot is free again.
      store(nvme::cq_head_doorbell(qid, controller_->config().doorbell_stride), rings.head());
      return win32_of_nvme(nvme::completion_status(done->status));
    }
    if (vanished()) return plat::ERROR_DEVICE_NOT_CONNECTED;
    AnnotatedLock lock(interrupts_->mutex);
    if (std::chrono::steady_clock::now() > deadline) return plat::ERROR_IO_DEVICE;
    // The wait ends after 10 ms even without an interrupt, so the loop looks at the ring, the
    // controller and the deadline again.
    const auto tick = std::chrono::steady_clock::now() + 10ms;
    while (interrupts_->count == seen)
      if (lock.wait_until(interrupts_->raised, tick) == std::cv_status::timeout) break;
    seen = interrupts_->count;
  }
}

DWORD NvmeHost::transfer(std::uint8_t opcode, std::uint64_t offset, void* data, std::uint64_t length) {
  const std::uint32_t shift = controller_->config().lba_shift;
  const std::uint64_t block = 1ull << shift;
  // Offset and length are in bytes and must be whole blocks. A length of 0 passes and sends no
  // command.
  if (offset % block || length % block) return plat::ERROR_INVALID_PARAMETER;
  // One command carries at most 512 pages, or fewer if the controller's limit is lower. With a
  // limit of 32 pages, 300 KiB goes as 128, 128 and 44 KiB.
  const std::uint64_t chunk = std::uint64_t{std::min(controller_->config().mdts_pages, 512u)} * kPage;
  auto* bytes = static_cast<std::uint8_t*>(data);
  AnnotatedLock lock(mutex_);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min(chunk, length - done);
    auto buffer = TransferBuffer::take(pages_, n, std::chrono::steady_clock::now() + 5s);
    if (!buffer) return plat::ERROR_NOT_ENOUGH_MEMORY;
    if (opcode == nvme::kIoWrite) buffer->copy_in(0, bytes + done, n);
    nvme::Command c = command_of(opcode);
    const std::uint64_t slba = (offset + done) >> shift;
    c.prp1 = buffer->prp1();
    c.prp2 = buffer->prp2();
    c.cdw10 = static_cast<std::uint32_t>(slba);
    c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
    // The block count is zero-based: 128 KiB with a shift of 12 is 32 blocks, written as 31.
    c.cdw12 = static_cast<std::uint32_t>((n >> shift) - 1);
    // An error ends the transfer at once, and the chunks before it stay done.
    if (DWORD e = own_io(c)) return e;
    if (opcode == nvme::kIoRead) buffer->copy_out(0, bytes + done, n);
    done += n;
  }
  return plat::ERROR_SUCCESS;
}

DWORD NvmeHost::read(std::uint64_t offset, void* out, std::uint64_t length) {
  return transfer(nvme::kIoRead, offset, out, length);
}

DWORD NvmeHost::write(std::uint64_t offset, const void* data, std::uint64_t length) {
  return transfer(nvme::kIoWrite, offset, const_cast<void*>(data), length);
}

DWORD NvmeHost::flush() {
  AnnotatedLock lock(mutex_);
  return own_io(command_of(nvme::kIoFlush));
}

DWORD NvmeHost::deallocate(std::uint64_t blocks) {
  // One range per 2^32 - 1 blocks; a namespace of the machine needs a handful.
  std::vector<nvme::DsmRange> ranges;
  for (std::uint64_t first = 0; first < blocks;) {
    // The length field of a range has 32 bits: 2^32 blocks become one range of 4294967295 and one
    // of 1.
    const std::uint64_t n = std::min<std::uint64_t>(blocks - first, 0xFFFFFFFFu);
    ranges.push_back({0, static_cast<std::uint32_t>(n), first});
    first += n;
  }
  if (ranges.empty()) return plat::ERROR_SUCCESS;
  // The command's range count goes up to 256. At 16 bytes a range that is 4096 bytes, one page, so
  // prp1 alone is enough below.
  if (ranges.size() > 256) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  auto buffer = TransferBuffer::take(pages_, ranges.size() * sizeof(nvme::DsmRange),
                                     std::chrono::steady_clock::now() + 5s);
  if (!buffer) return plat::ERROR_NOT_ENOUGH_MEMORY;
  buffer->copy_in(0, ranges.data(), ranges.size() * sizeof(nvme::DsmRange));
  nvme::Command c = command_of(nvme::kIoDatasetManagement);
  c.prp1 = buffer->prp1();
  c.cdw10 = static_cast<std::uint32_t>(ranges.size() - 1);
  c.cdw11 = nvme::kDsmDeallocate;
  return own_io(c);
}

namespace {

nvme::Command security_command(std::uint8_t opcode, std::uint8_t protocol, std::uint16_t comid,
                               std::uint32_t length, const TransferBuffer& buffer) {
  nvme::Command c = command_of(opcode);
  c.prp1 = buffer.prp1();
  c.prp2 = buffer.prp2();
  // The protocol takes the top byte and the comid the two bytes in the middle: protocol 1 with
  // comid 0x1234 gives 0x01123400.
  c.cdw10 = std::uint32_t{protocol} << 24 | std::uint32_t{comid} << 8;
  c.cdw11 = length;
  return c;
}

}  // namespace

DWORD NvmeHost::security_send(std::uint8_t protocol, std::uint16_t comid, const void* data,
                              std::uint32_t length) {
  AnnotatedLock lock(mutex_);
  // Needed here because admin, unlike own_io, does not start the controller.
  if (DWORD e = ensure_enabled()) return e;
  auto buffer = TransferBuffer::take(pages_, length, std::chrono::steady_clock::now() + 5s);
  if (!buffer) return plat::ERROR_NOT_ENOUGH_MEMORY;
  buffer->copy_in(0, data, length);
  return admin(security_command(nvme::kAdminSecuritySend, protocol, comid, length, *buffer));
}

DWORD NvmeHost::security_receive(std::uint8_t protocol, std::uint16_t comid, void* out,
                                 std::uint32_t length) {
  AnnotatedLock lock(mutex_);
  if (DWORD e = ensure_enabled()) return e;
  auto buffer = TransferBuffer::take(pages_, length, std::chrono::steady_clock::now() + 5s);
  if (!buffer) return plat::ERROR_NOT_ENOUGH_MEMORY;
  if (DWORD e = admin(security_command(nvme::kAdminSecurityReceive, protocol, comid, length, *buffer)))
    return e;
  // Reached only on success, so after an error the caller's buffer is unchanged.
  buffer->copy_out(0, out, length);
  return plat::ERROR_SUCCESS;
}

}  // namespace sim::driver
