/*
 * Simulates an NVMe controller whose registers are mapped memory and whose work is done by one
 * worker thread. mmio_write stores doorbells and kicks the worker, which reads the configuration
 * register, takes commands from the submission queues in rounds, posts completions and then calls
 * the interrupt handler. The queue tables are used by the worker alone once it runs, while
 * doorbells cross threads as atomics. mutex_ guards stopping, replugging, the handler and the
 * posting of completions; hold_mutex_ guards the switches that stall commands on purpose. A replug
 * is asked for by set_present but carried out by the worker.
 */
#include "platform/sim/machine/nvme_controller.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/machine/nvme_io.h"
#include "platform/sim/spin_poll.h"

namespace sim {
namespace {

using namespace nvme;

// The unit of mdts_pages, and the alignment required of an I/O queue's base address.
constexpr std::uint64_t kPage = 4096;
// Commands taken from one queue before the next queue gets its turn.
constexpr int kBurst = 32;

std::uint32_t load32(const volatile std::uint8_t* regs, std::uint32_t offset) {
  return load_word32(regs + offset);
}
// Two separate 32-bit reads, low half first, so the pair is not atomic. The queue base registers
// are read this way once CC.EN is set, by which time the host must have written both halves.
std::uint64_t load64(const volatile std::uint8_t* regs, std::uint32_t offset) {
  return load32(regs, offset) | (std::uint64_t{load32(regs, offset + 4)} << 32);
}
void store32(volatile std::uint8_t* regs, std::uint32_t offset, std::uint32_t value) {
  store_word32(regs + offset, value);
}

// Declared early because the constructor uses it; the definition is at the end.
std::string default_form_nqn(const NvmeControllerConfig& c);

}  // namespace

// The queue arrays have io_queues + 1 entries because index 0 is the admin queue. Members are
// initialized in the order of their declaration, so config_ must be declared before those computed
// from it. The composed NQN is used when the file gives none, and also when the version is 0.
NvmeController::NvmeController(NvmeControllerConfig config, std::shared_ptr<ImageStore> image,
                               WriteCacheSetting write_cache)
    : config_(std::move(config)),
      nqn_(config_.nqn.empty() || config_.version == 0 ? default_form_nqn(config_) : config_.nqn),
      image_(std::move(image)),
      tper_(config_.opal ? std::make_unique<OpalTper>(*config_.opal, 1u << config_.lba_shift) : nullptr),
      write_cache_(std::move(write_cache)),
      sq_tail_(new std::atomic<std::uint32_t>[config_.io_queues + 1]),
      cq_head_(new std::atomic<std::uint32_t>[config_.io_queues + 1]),
      sqs_(config_.io_queues + 1),
      cqs_(config_.io_queues + 1) {
  // The registers must be mapped and reset before the worker starts, since it reads them. The
  // thread comes last, when the members it uses are ready.
  bar0_ = PhysicalMemory::instance().map_mmio(kBar0Size, this);
  reset_registers();
  worker_ = std::thread([this] { run(); });
}

NvmeController::~NvmeController() {
  {
    AnnotatedLock lock(mutex_);
    // Set under the mutex so that a worker between its check and its wait cannot miss it.
    stop_ = true;
  }
  kicked_.store(true);
  wake_.notify_all();
  // A worker stalled inside a command waits on released_ and does not look at stop_. Without these
  // two releases the join below could wait forever.
  hang_log_reads(false);
  release_writes();
  worker_.join();
  // Only after the join: until then the worker may still read or write the registers.
  if (bar0_) PhysicalMemory::instance().release(bar0_->phys);
}

// Puts the registers in their power-on state. It runs in the constructor before the worker exists,
// and afterwards on the worker during a replug.
void NvmeController::reset_registers() {
  volatile std::uint8_t* regs = bar0_->host;
  for (std::uint32_t off = 0; off < kBar0Size; off += 4) store32(regs, off, 0);
  // CAP.TO counts units of 500 ms in 8 bits, so the value is rounded up and capped: 30000 ms gives
  // 60, and 255 stands for 127.5 s.
  const std::uint64_t timeout = std::min<std::uint64_t>((config_.timeout_ms + 499) / 500, 255);
  // The queue size is zero-based, so 1024 entries are stored as 1023. Bit 16 demands physically
  // contiguous queues, which create_cq and create_sq enforce. The stride is stored as a power of
  // two over 4 bytes: 4 gives 0 and 16 gives 2. Bit 37 announces the NVM command set.
  const std::uint64_t cap = (config_.queue_entries - 1) | (1ull << 16) | (timeout << 24) |
                            (std::uint64_t(log2_of(config_.doorbell_stride / 4)) << 32) |
                            (1ull << 37);
  store32(regs, kRegCap, static_cast<std::uint32_t>(cap));
  store32(regs, kRegCap + 4, static_cast<std::uint32_t>(cap >> 32));
  store32(regs, kRegVs, config_.version);
  // A tail left over from before the reset would look like new commands.
  for (std::uint32_t q = 0; q <= config_.io_queues; ++q) {
    sq_tail_[q].store(0);
    cq_head_[q].store(0);
  }
}

// An unplug takes effect before the call returns. A replug is left to the worker, which owns the
// queue tables, and the caller waits for it.
void NvmeController::set_present(bool present) {
  {
    AnnotatedLock lock(mutex_);
    // A call that repeats the wanted state changes nothing and waits for nothing.
    if (present == wanted_present_) return;
    wanted_present_ = present;
    // The worker applies a replug later; an unplug in between must cancel it,
    // and the replug's caller, waiting for the worker, returns.
    reset_pending_ = present;
    if (!present) {
      // Cleared first, so doorbell writes are ignored from here on. Holding mutex_ means that no
      // completion is being posted at this moment.
      present_.store(false, std::memory_order_release);
      volatile std::uint8_t* regs = bar0_->host;
      // All ones is what a read from a PCI device that is gone returns.
      for (std::uint32_t off = 0; off < kBar0Size; off += 4) store32(regs, off, 0xFFFFFFFF);
      // Clearing reset_pending_ above ends the wait of a replug that was overtaken by this unplug.
      replugged_.notify_all();
    }
  }
  // The first lock is released by now, because kick may take mutex_ and the worker needs it to
  // apply the reset.
  if (present) {
    if (tper_) tper_->power_on();  // power came back: the range is locked again
    kick();
    // Back only once the worker has reset it: whoever is told of its return
    // next (its disk's arrival, the driver) finds it answering.
    AnnotatedLock lock(mutex_);
    while (reset_pending_ && !stop_) lock.wait(replugged_);
  } else {
    // Frees a worker stalled in a command. It has to get back to wait_for_kick before a later
    // replug can be applied.
    hang_log_reads(false);
    release_writes();
  }
}

void NvmeController::set_interrupt_handler(std::function<void(std::uint16_t)> handler) {
  AnnotatedLock lock(mutex_);
  interrupt_ = std::move(handler);
}

void NvmeController::hang_log_reads(bool hang) {
  {
    AnnotatedLock lock(hold_mutex_);
    log_hung_ = hang;
  }
  released_.notify_all();
}

// Holds writes that touch blocks from first_block up to, but not including, end_block. A new call
// replaces the former range and wakes no waiting writer.
void NvmeController::hold_writes_from(std::uint64_t first_block, std::uint64_t end_block) {
  AnnotatedLock lock(hold_mutex_);
  writes_held_from_ = first_block;
  writes_held_until_ = end_block;
}

void NvmeController::release_writes() {
  {
    AnnotatedLock lock(hold_mutex_);
    // Moving the start is enough to lift the hold; the next hold_writes_from sets both ends again.
    writes_held_from_ = kNoHold;
  }
  released_.notify_all();
}

// Tells how many commands are stalled right now, by either kind of hold, so a caller can wait
// until one has really arrived.
int NvmeController::held_commands() {
  AnnotatedLock lock(hold_mutex_);
  return held_;
}

// Counts the command in held_ only if it really has to wait. The loop checks the flag again after
// each wakeup, as released_ is shared with the write hold.
void NvmeController::wait_while_log_hung() {
  AnnotatedLock lock(hold_mutex_);
  if (!log_hung_) return;
  ++held_;
  while (log_hung_) lock.wait(released_);
  --held_;
}

void NvmeController::wait_while_write_held(const Command& cmd) {
  const std::uint64_t first = std::uint64_t{cmd.cdw11} << 32 | cmd.cdw10;
  // The block count in the command is zero-based, so adding it gives the last block itself: start
  // 100 with a count field of 7 ends at 107.
  const std::uint64_t last = first + (cmd.cdw12 & 0xFFFF);
  AnnotatedLock lock(hold_mutex_);
  // An overlap test between a write with an inclusive end and a hold with an exclusive one. With
  // blocks 100 to 200 held, a write of 93 to 100 waits and one that starts at 200 does not.
  const auto held = [&]() DRAVO_REQUIRES(hold_mutex_) {
    return last >= writes_held_from_ && first < writes_held_until_;
  };
  if (!held()) return;
  ++held_;
  while (held()) lock.wait(released_);
  --held_;
}

// Converts blocks to bytes for the image: with lba_shift 9, two blocks from block 8 become 1024
// bytes at offset 4096.
void NvmeController::add_media_error(std::uint64_t first_block, std::uint64_t count) {
  image_->add_media_error(first_block << config_.lba_shift, count << config_.lba_shift);
}

// Handles the side effects of a register write. A doorbell's value is taken from the argument,
// while CC merely kicks the worker, which reads it from the mapped registers.
void NvmeController::mmio_write(std::uint64_t offset, std::uint32_t value) {
  if (!present_.load(std::memory_order_acquire)) return;
  if (offset >= kDoorbellBase) {
    // Doorbells alternate between submission tail and completion head, one stride apart. At stride
    // 4, 12 bytes past the base is index 3: queue 1, and odd, so its completion head.
    const std::uint64_t index = (offset - kDoorbellBase) / stride();
    const std::uint64_t qid = index / 2;
    // Writes that fall between two doorbells or beyond the last queue are dropped.
    if ((offset - kDoorbellBase) % stride() != 0 || qid > config_.io_queues) return;
    (index % 2 ? cq_head_ : sq_tail_)[qid].store(value, std::memory_order_release);
  } else if (offset != kRegCc) {
    return;  // AQA, ASQ, ACQ are read from the registers when CC.EN is set
  }
  kick();
}

// The lock is taken only to wake a sleeping worker: a worker that is about to
// sleep holds it between publishing `sleeping_` and waiting, so the signal
// cannot fall in between.
void NvmeController::kick() {
  // Counted before the flag is raised, so a worker that sees the flag also sees this kick in the
  // count.
  kicks_asked_.fetch_add(1, std::memory_order_relaxed);
  // This store and the load of sleeping_ below are sequentially consistent, as are their mirror
  // images in sleep_until_kicked. At least one side therefore sees the other; with weaker ordering
  // both could miss, and the worker would sleep through a kick.
  kicked_.store(true);
  if (!sleeping_.load()) return;
  AnnotatedLock lock(mutex_);
  wake_.notify_one();
}

void NvmeController::sleep_until_kicked() {
  AnnotatedLock lock(mutex_);
  // Announced before kicked_ is checked, in the opposite order to kick, which is what closes the
  // gap between the two.
  sleeping_.store(true);
  while (!stop_ && !kicked_.load()) lock.wait(wake_);
  sleeping_.store(false);
}

// Waits for the next kick, applies a pending replug; false once the controller stops.
bool NvmeController::wait_for_kick() {
  // Spins for a while first, so that kicks in close succession are met without the cost of
  // sleeping and waking.
  if (!spin_until([this] { return kicked_.load(std::memory_order_acquire); }, kWokenSpinBudget)) {
    sleep_until_kicked();
  }
  kicked_.exchange(false, std::memory_order_acq_rel);  // sees the doorbells written before the kick
  // Read after the flag is cleared: a kick that comes later raises the flag again and gets its own
  // pass.
  const std::uint64_t asked = kicks_asked_.load(std::memory_order_relaxed);
  AnnotatedLock lock(mutex_);
  if (stop_) return false;
  // Done here because the worker is between commands, so no queue is in use while the tables are
  // cleared.
  if (reset_pending_) {
    reset_pending_ = false;
    enabled_ = false;
    std::fill(sqs_.begin(), sqs_.end(), SubmissionQueue{});
    std::fill(cqs_.begin(), cqs_.end(), CompletionQueue{});
    reset_registers();
    // Set only after the reset, so a doorbell written before this point is ignored and not lost
    // halfway through.
    present_.store(true, std::memory_order_release);
    replugged_.notify_all();
  }
  // Published after a pending replug has been applied, and before the commands behind these kicks
  // are served.
  kicks_taken_.store(asked, std::memory_order_release);
  return true;
}

// Once kicks_taken reaches a value read from kicks_asked, the worker has woken for those kicks;
// their commands may still be running.
std::uint64_t NvmeController::kicks_asked() const { return kicks_asked_.load(); }
std::uint64_t NvmeController::kicks_taken() const { return kicks_taken_.load(); }

// The worker's main loop. CC is looked at once per wakeup, and rounds then repeat until one takes
// no command. A doorbell that arrives after the last round has raised kicked_, so the next wait
// ends at once.
void NvmeController::run() {
  while (wait_for_kick()) {
    if (!present()) continue;
    apply_controller_configuration();
    while (enabled_ && present() && serve_round()) {
    }
  }
}

// Acts on changes only, by comparing CC.EN with enabled_; a kick for a doorbell passes through
// without effect.
void NvmeController::apply_controller_configuration() {
  volatile std::uint8_t* regs = bar0_->host;
  const std::uint32_t cc = load32(regs, kRegCc);
  const bool enable = cc & kCcEnable;
  if (enable && !enabled_) {
    const std::uint32_t aqa = load32(regs, kRegAqa);
    // Both sizes are zero-based 12-bit fields: AQA 0x001F001F means 32 entries in each queue.
    const std::uint32_t sq_size = (aqa & 0xFFF) + 1, cq_size = ((aqa >> 16) & 0xFFF) + 1;
    auto* sq = static_cast<std::uint8_t*>(
        PhysicalMemory::instance().to_host(load64(regs, kRegAsq), sq_size * sizeof(Command)));
    auto* cq = static_cast<std::uint8_t*>(
        PhysicalMemory::instance().to_host(load64(regs, kRegAcq), cq_size * sizeof(Completion)));
    // A ring of one entry could never hold a command, because equal head and tail mean empty.
    // enabled_ stays false, so a later kick with CC.EN still set tries again.
    if (!sq || !cq || sq_size < 2 || cq_size < 2) {
      store32(regs, kRegCsts, kCstsFatal);
      return;
    }
    sqs_[0] = SubmissionQueue{true, sq, sq_size, 0, 0};
    // The phase starts at 1, so the first entries differ from the zeroed memory the host provides.
    // Admin completions interrupt on vector 0.
    cqs_[0] = CompletionQueue{true, cq, cq_size, 0, true, true, 0};
    enabled_ = true;
    // Ready is reported after the admin queues are in place, since the host may submit as soon as
    // it sees it.
    store32(regs, kRegCsts, kCstsReady);
  } else if (!enable && enabled_) {
    // A disable forgets the I/O queues too, so the host has to create them again after the next
    // enable.
    std::fill(sqs_.begin(), sqs_.end(), SubmissionQueue{});
    std::fill(cqs_.begin(), cqs_.end(), CompletionQueue{});
    for (std::uint32_t q = 0; q <= config_.io_queues; ++q) {
      sq_tail_[q].store(0);
      cq_head_[q].store(0);
    }
    enabled_ = false;
    store32(regs, kRegCsts, 0);
  }
  // A shutdown request is reported complete at once. The controller stays enabled and its queues
  // stay live.
  if (enabled_ && (cc & kCcShnMask))
    store32(regs, kRegCsts, kCstsReady | kCstsShutdownComplete);
}

// One entry always stays free, so that full and empty differ: with size 4, tail 3 and head 0, (3 +
// 1) % 4 equals the head and the queue is full with three entries.
bool NvmeController::cq_full(const CompletionQueue& cq, std::uint16_t cqid) const {
  return (cq.tail + 1) % cq.size == cq_head_[cqid].load(std::memory_order_acquire) % cq.size;
}

// Gives each live submission queue a turn of at most kBurst commands, then raises the interrupts.
// Returns whether a command was completed, which tells run to go round again.
bool NvmeController::serve_round() {
  bool progressed = false;
  std::vector<std::uint16_t> interrupted;
  for (std::uint16_t qid = 0; qid < sqs_.size(); ++qid) {
    SubmissionQueue& sq = sqs_[qid];
    if (!sq.live) continue;
    for (int n = 0; n < kBurst; ++n) {
      const std::uint32_t tail = sq_tail_[qid].load(std::memory_order_acquire);
      // A tail outside the ring is ignored until the host writes a valid one.
      if (tail >= sq.size || sq.head == tail || !present()) break;
      CompletionQueue& cq = cqs_[sq.cqid];
      // Checked before the command is taken: it stays in its queue, and the host's next completion
      // doorbell kicks the worker to resume.
      if (!cq.live || cq_full(cq, sq.cqid)) break;
      Command cmd;
      // Works on a copy, because advancing the head hands the slot back to the host for reuse.
      std::memcpy(&cmd, sq.host + std::size_t{sq.head} * sizeof cmd, sizeof cmd);
      // Advanced before post, which reports this head to the host.
      sq.head = (sq.head + 1) % sq.size;
      const Outcome out = qid == 0 ? execute_admin(cmd) : execute_io(cmd);
      {
        // A controller unplugged while it ran the command completes nothing:
        // its host may already have released the queue's memory. Posting
        // under the mutex lets set_present(false) and the host's
        // set_interrupt_handler wait out a completion being written.
        AnnotatedLock lock(mutex_);
        if (!present()) return progressed;
        post(qid, sq, cmd, out);
      }
      // Each vector is noted once, so a burst of completions on one vector raises a single
      // interrupt per round.
      if (cq.interrupts &&
          std::find(interrupted.begin(), interrupted.end(), cq.vector) == interrupted.end())
        interrupted.push_back(cq.vector);
      progressed = true;
    }
  }
  if (!interrupted.empty()) {
    std::function<void(std::uint16_t)> handler;
    {
      AnnotatedLock lock(mutex_);
      // Copied under the lock but called outside it, so the handler may call methods that take
      // mutex_, such as a doorbell write that kicks.
      handler = interrupt_;
    }
    if (handler)
      for (std::uint16_t v : interrupted) handler(v);
  }
  return progressed;
}

// Writes one completion entry and advances the tail. The caller holds mutex_ and has made sure
// through cq_full that there is room.
void NvmeController::post(std::uint16_t sqid, const SubmissionQueue& sq, const Command& cmd,
                          Outcome out) {
  CompletionQueue& cq = cqs_[sq.cqid];
  auto* slot = reinterpret_cast<Completion*>(cq.host + std::size_t{cq.tail} * sizeof(Completion));
  slot->result = out.result;
  slot->reserved = 0;
  slot->sq_head = static_cast<std::uint16_t>(sq.head);
  slot->sq_id = sqid;
  slot->cid = cmd.cid;
  // The status word carries the phase tag: stored last, with release, so a
  // poller that sees the new phase sees the whole entry.
  const std::uint16_t status = static_cast<std::uint16_t>((out.status << 1) | (cq.phase ? 1 : 0));
  std::atomic_ref<std::uint16_t>(slot->status).store(status, std::memory_order_release);
  // The phase flips at each wrap. Entries of the new pass then differ from those of the last one
  // in the same slots, which is how the host tells them apart.
  if (++cq.tail == cq.size) {
    cq.tail = 0;
    cq.phase = !cq.phase;
  }
}

NvmeController::Outcome NvmeController::execute_admin(const Command& cmd) {
  char knob[16];
  // Opcode 0x06 looks up "admin:06". A nonzero result becomes the command's status, and the
  // command itself is not run.
  std::snprintf(knob, sizeof knob, "admin:%02x", cmd.opcode);
  if (const std::uint32_t forced = faults_.hit(knob)) return {static_cast<std::uint16_t>(forced)};
  switch (cmd.opcode) {
    case kAdminCreateCq: return create_cq(cmd);
    case kAdminCreateSq: return create_sq(cmd);
    case kAdminDeleteCq: return delete_queue(cmd, true);
    case kAdminDeleteSq: return delete_queue(cmd, false);
    case kAdminIdentify: {
      std::uint8_t data[4096];
      const std::uint16_t status = identify(cmd.cdw10 & 0xFF, cmd.nsid, data);
      return status == kSuccess ? copy_to_host(cmd, data, sizeof data) : Outcome{status};
    }
    case kAdminGetLogPage: {
      const std::uint32_t lid = cmd.cdw10 & 0xFF;
      // The length field is a zero-based count of 4-byte words: 127 means 512 bytes. A longer
      // request gets just the 512 bytes of the log.
      const std::size_t bytes = ((cmd.cdw10 >> 16) + 1) * 4u;
      if (lid != kLogSmartHealth) return {kInvalidLogPage};
      std::uint8_t log[512];
      smart_log(log);
      return copy_to_host(cmd, log, std::min<std::size_t>(bytes, sizeof log));
    }
    case kAdminGetFeatures: {
      Outcome out;
      out.status = get_feature(cmd.cdw10 & 0xFF, cmd.cdw11, &out.result);
      return out;
    }
    case kAdminSecuritySend:
    case kAdminSecurityReceive:
      // Without a TPer the security commands do not exist for the host, hence an invalid opcode
      // and not a denial.
      if (!tper_) return {kInvalidOpcode};
      return security(cmd, cmd.opcode == kAdminSecuritySend);
    case kAdminSetFeatures: {
      Outcome out;
      out.status = set_feature(cmd.cdw10 & 0xFF, cmd.cdw11, &out.result);
      return out;
    }
    default: return {kInvalidOpcode};
  }
}

NvmeController::Outcome NvmeController::create_cq(const Command& cmd) {
  const std::uint16_t qid = cmd.cdw10 & 0xFFFF;
  const std::uint32_t size = (cmd.cdw10 >> 16) + 1;
  // Queue 0 is the admin queue, made by the enable and not by command. An id in use must be
  // deleted before it can be created again.
  if (qid == 0 || qid > config_.io_queues || cqs_[qid].live) return {kInvalidQueueId};
  if (size < 2 || size > config_.queue_entries) return {kInvalidQueueSize};
  if (!(cmd.cdw11 & 1)) return {kInvalidField};  // only physically contiguous queues
  auto* host = static_cast<std::uint8_t*>(
      PhysicalMemory::instance().to_host(cmd.prp1, std::uint64_t{size} * sizeof(Completion)));
  if (!host || cmd.prp1 % kPage) return {kInvalidField};
  // Bit 1 of cdw11 turns interrupts on, and its upper half is the vector.
  cqs_[qid] = CompletionQueue{true, host, size, 0, true, (cmd.cdw11 & 2) != 0,
                              static_cast<std::uint16_t>(cmd.cdw11 >> 16)};
  // The doorbell may still hold the head of an earlier queue with this id.
  cq_head_[qid].store(0);
  return {};
}

NvmeController::Outcome NvmeController::create_sq(const Command& cmd) {
  const std::uint16_t qid = cmd.cdw10 & 0xFFFF;
  const std::uint32_t size = (cmd.cdw10 >> 16) + 1;
  const std::uint16_t cqid = cmd.cdw11 >> 16;
  if (qid == 0 || qid > config_.io_queues || sqs_[qid].live) return {kInvalidQueueId};
  if (size < 2 || size > config_.queue_entries) return {kInvalidQueueSize};
  // The completion queue must exist first, as serve_round posts through it. Queue 0 is refused, so
  // I/O completions cannot land in the admin queue.
  if (cqid == 0 || cqid > config_.io_queues || !cqs_[cqid].live) return {kCompletionQueueInvalid};
  if (!(cmd.cdw11 & 1)) return {kInvalidField};
  auto* host = static_cast<std::uint8_t*>(
      PhysicalMemory::instance().to_host(cmd.prp1, std::uint64_t{size} * sizeof(Command)));
  if (!host || cmd.prp1 % kPage) return {kInvalidField};
  sqs_[qid] = SubmissionQueue{true, host, size, 0, cqid};
  // A tail left by an earlier queue with this id would make the worker run entries that were never
  // submitted.
  sq_tail_[qid].store(0);
  return {};
}

NvmeController::Outcome NvmeController::delete_queue(const Command& cmd, bool completion) {
  const std::uint16_t qid = cmd.cdw10 & 0xFFFF;
  if (qid == 0 || qid > config_.io_queues) return {kInvalidQueueId};
  if (completion) {
    if (!cqs_[qid].live) return {kInvalidQueueId};
    // Submission queues have to go first: one left behind would have nowhere to post.
    for (const SubmissionQueue& sq : sqs_)
      if (sq.live && sq.cqid == qid) return {kInvalidQueueDeletion};
    cqs_[qid] = CompletionQueue{};
  } else {
    if (!sqs_[qid].live) return {kInvalidQueueId};
    sqs_[qid] = SubmissionQueue{};
  }
  return {};
}

// Scatters a buffer over the host pages the command's PRPs describe. Nothing is copied if they
// cannot be mapped.
NvmeController::Outcome NvmeController::copy_to_host(const Command& cmd, const void* data,
                                                     std::size_t length) {
  std::vector<iovec> segments;
  if (const std::uint16_t status = nvme::map_prps(cmd.prp1, cmd.prp2, length, segments))
    return {status};
  const auto* from = static_cast<const std::uint8_t*>(data);
  for (const iovec& s : segments) {
    std::memcpy(s.iov_base, from, s.iov_len);
    from += s.iov_len;
  }
  return {};
}

NvmeController::Outcome NvmeController::security(const Command& cmd, bool send) {
  // The top byte is the security protocol and the next two are the ComID: cdw10 0x0107FE00 means
  // protocol 1 and ComID 0x07FE.
  const auto protocol = static_cast<std::uint8_t>(cmd.cdw10 >> 24);
  const auto comid = static_cast<std::uint16_t>(cmd.cdw10 >> 8);
  const std::uint32_t length = cmd.cdw11;
  // The length is in bytes and also sizes the buffer below, so the transfer limit bounds the
  // allocation: 64 pages allow 262144 bytes.
  if (length == 0 || length > std::size_t{config_.mdts_pages} * kPage) return {kInvalidField};
  std::vector<std::uint8_t> data(length);
  if (!send) {
    const std::uint16_t status = tper_->security_receive(protocol, comid, data.data(), length);
    return status == kSuccess ? copy_to_host(cmd, data.data(), length) : Outcome{status};
  }
  // The payload may be spread over several host pages, so it is gathered into one buffer before
  // the TPer gets it.
  std::vector<iovec> segments;
  if (const std::uint16_t status = nvme::map_prps(cmd.prp1, cmd.prp2, length, segments)) return {status};
  std::size_t at = 0;
  for (const iovec& s : segments) {
    std::memcpy(data.data() + at, s.iov_base, s.iov_len);
    at += s.iov_len;
  }
  return {tper_->security_send(protocol, comid, data.data(), length)};
}

NvmeController::Outcome NvmeController::execute_io(const Command& cmd) {
  char knob[16];
  std::snprintf(knob, sizeof knob, "io:%02x", cmd.opcode);
  if (const std::uint32_t forced = faults_.hit(knob)) return {static_cast<std::uint16_t>(forced)};
  // The controller has a single namespace, with id 1.
  if (cmd.nsid != 1) return {kInvalidNamespace};
  switch (cmd.opcode) {
    case kIoRead: return read_write(cmd, false);
    case kIoWrite: return read_write(cmd, true);
    // The image is flushed only while the write cache is on; with it off, the command succeeds at
    // once.
    case kIoFlush:
      return {write_cache_.get() && image_->flush() != plat::ERROR_SUCCESS ? kWriteFault : kSuccess};
    case kIoDatasetManagement: return dataset_management(cmd);
    default: return {kInvalidOpcode};
  }
}

NvmeController::Outcome NvmeController::read_write(const Command& cmd, bool write) {
  // Checked ahead of the hold, so a write to a locked range fails at once and does not stall.
  if (tper_ && (write ? tper_->write_locked() : tper_->read_locked())) return {kAccessDenied};
  if (write) wait_while_write_held(cmd);
  const std::uint16_t status =
      nvme::read_write(*image_, config_.lba_shift, cmd, write, std::size_t{config_.mdts_pages} * kPage);
  if (status != kSuccess) return {status};
  // The count field is zero-based: 7 means 8 blocks. Failed commands have already returned and are
  // not counted.
  const std::uint64_t blocks = (cmd.cdw12 & 0xFFFF) + 1;
  (write ? blocks_written_ : blocks_read_).fetch_add(blocks, std::memory_order_relaxed);
  (write ? writes_ : reads_).fetch_add(1, std::memory_order_relaxed);
  return {};
}

NvmeController::Outcome NvmeController::dataset_management(const Command& cmd) {
  // Needs write access, since deallocating blocks changes what they read as.
  if (tper_ && tper_->write_locked()) return {kAccessDenied};
  return {nvme::dataset_management(*image_, config_.lba_shift, cmd)};
}

std::uint16_t NvmeController::deallocate_all() {
  return image_->trim(0, config_.size) == plat::ERROR_SUCCESS ? kSuccess : kInternalError;
}

std::uint16_t NvmeController::get_feature(std::uint8_t fid, std::uint32_t, std::uint32_t* cdw0) const {
  switch (fid) {
    case kFeatureVolatileWriteCache:
      if (!config_.vwc) return kInvalidField;
      *cdw0 = write_cache_.get() ? 1 : 0;
      return kSuccess;
    // Both halves are zero-based: 64 I/O queues give 63 in each, 0x003F003F.
    case kFeatureNumberOfQueues:
      *cdw0 = (config_.io_queues - 1) | ((config_.io_queues - 1) << 16);
      return kSuccess;
    default: return kInvalidField;
  }
}

std::uint16_t NvmeController::set_feature(std::uint8_t fid, std::uint32_t cdw11, std::uint32_t* cdw0) {
  switch (fid) {
    case kFeatureVolatileWriteCache:
      if (!config_.vwc) return kInvalidField;
      write_cache_.set(cdw11 & 1);
      *cdw0 = 0;
      return kSuccess;
    case kFeatureNumberOfQueues: {
      // Grants the smaller of what is asked and what exists, zero-based: a request of 127 with 64
      // queues gets 63. The answer is not remembered; create_cq and create_sq check against
      // io_queues.
      const std::uint32_t sqs = std::min<std::uint32_t>(cdw11 & 0xFFFF, config_.io_queues - 1);
      const std::uint32_t cqs = std::min<std::uint32_t>(cdw11 >> 16, config_.io_queues - 1);
      *cdw0 = sqs | (cqs << 16);
      return kSuccess;
    }
    default: return kInvalidField;
  }
}

namespace {

// Builds an NQN from the vendor ids, serial and model. The prefix and eight hex digits take 35
// characters, so the serial starts at 35 and the model at 55.
std::string default_form_nqn(const NvmeControllerConfig& c) {
  char head[64];
  std::snprintf(head, sizeof head, "nqn.2014.08.org.nvmexpress:%04x%04x", c.vendor_id,
                c.subsystem_vendor_id);
  std::string serial = c.serial, model = c.model;
  // resize pads a short text and cuts a long one, which keeps the model at a fixed place. The trim
  // below removes spaces at the end only, so padding after the serial stays when a model follows.
  serial.resize(20, ' ');
  model.resize(40, ' ');
  std::string nqn = head + serial + model;
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  return nqn;
}

}  // namespace

}  // namespace sim
