/*
 * Plays the controller's side of NVMe queue pairs for up to one drive per slot. A doorbell write
 * stores its value and marks the slot as rung; the serving thread picks up marked slots, takes
 * commands from the submission rings, executes them and posts completions. The mutex guards the
 * slot table and the marks, but is released while commands run, so the ring cursors belong to the
 * serving thread alone. Others ask for a cursor reset through a flag instead of touching them.
 */
#include "platform/sim/driver/emulated_drives.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/sim/machine/nvme_io.h"

namespace sim::driver {
namespace {

using namespace nvme;

// The largest transfer of one command: 512 pages, what one PRP list page describes.
constexpr std::size_t kMaxTransfer = 512 * 4096;

bool all_zero(const std::uint8_t* entry, std::size_t size) {
  return std::all_of(entry, entry + size, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void EmulatedDrives::stop() { thread_.stop(mutex_, changed_); }

void EmulatedDrives::attach(int slot, Drive drive) {
  auto served = std::make_shared<Served>();
  served->queues.resize(static_cast<std::size_t>(drive.queues));
  served->drive = std::move(drive);
  AnnotatedLock lock(mutex_);
  // Once stop() has begun, a new drive is dropped without notice, as nothing would serve it.
  if (thread_.stopping()) return;
  slots_[slot] = std::move(served);
  rung_[slot] = false;
  thread_.start([this] { run(); });
}

void EmulatedDrives::detach(int slot) {
  AnnotatedLock lock(mutex_);
  // Emptying the slot stops new rounds; the wait then outlasts one already running. Called from
  // the serving thread for the slot it serves, this would wait for itself.
  slots_[slot].reset();
  while (serving_ == slot) lock.wait(changed_);
}

void EmulatedDrives::restart(int slot) {
  {
    AnnotatedLock lock(mutex_);
    if (!slots_[slot]) return;
    // The doorbells now, the cursors (the serving thread's) before the slot is served next.
    for (auto& d : slots_[slot]->doorbells) d.store(0);
    slots_[slot]->restart = true;
  }
  changed_.notify_all();
}

void EmulatedDrives::rang(int slot, std::uint32_t offset, std::uint32_t value) {
  // Tail and head words alternate, two per queue: offset 12 is index 3, the head of queue 1.
  // Misaligned offsets and those past the last queue are ignored.
  const std::uint32_t index = offset / 4;
  if (offset % 4 || index >= kDoorbells) return;
  {
    AnnotatedLock lock(mutex_);
    if (!slots_[slot]) return;
    slots_[slot]->doorbells[index].store(value, std::memory_order_release);
    rung_[slot] = true;
  }
  changed_.notify_all();
}

void EmulatedDrives::run() {
  const auto woken = [&]() DRAVO_REQUIRES(mutex_) {
    return thread_.stopping() || std::any_of(rung_.begin(), rung_.end(), [](bool r) { return r; });
  };
  AnnotatedLock lock(mutex_);
  for (;;) {
    while (!woken()) lock.wait(changed_);
    if (thread_.stopping()) return;
    for (int slot = 0; slot < kPdSlots; ++slot) {
      if (!rung_[slot]) continue;
      // Cleared before serving, so a doorbell that rings during the round marks the slot again and
      // is not lost.
      rung_[slot] = false;
      // This reference keeps the drive alive while the lock is released, even if the slot is
      // emptied or given another drive meanwhile.
      std::shared_ptr<Served> served = slots_[slot];
      if (!served) continue;
      if (served->restart) {
        std::fill(served->queues.begin(), served->queues.end(), Queue{});
        served->restart = false;
      }
      serving_ = slot;
      lock.unlock();
      const bool more = serve(*served);
      lock.lock();
      serving_ = -1;
      // A full completion ring or a burst limit leaves work behind: come back.
      if (more && slots_[slot] == served) rung_[slot] = true;
      changed_.notify_all();
    }
  }
}

bool EmulatedDrives::serve(Served& served) {
  bool any = false;
  // The call stands left of the ||, so a queue is served even when an earlier one has already
  // taken a command.
  for (int qid = 1; qid <= served.drive.queues; ++qid) any = serve_queue(served, qid) || any;
  return any;
}

bool EmulatedDrives::serve_queue(Served& served, int qid) {
  const Drive& drive = served.drive;
  Queue& q = served.queues[static_cast<std::size_t>(qid - 1)];
  const std::uint32_t depth = drive.depth;
  std::uint8_t* sq = drive.sq[static_cast<std::size_t>(qid - 1)];
  std::uint8_t* cq = drive.cq[static_cast<std::size_t>(qid - 1)];
  // The server rewrote the rings: the queue starts anew, as the GPU module's does.
  if (q.posted &&
      all_zero(cq + std::size_t{(q.cq_tail + depth - 1) % depth} * sizeof(Completion), sizeof(Completion)))
    q = Queue{};
  bool took = false;
  // The limit gives other queues and slots their turn when one queue is kept full.
  for (int burst = 0; burst < 32; ++burst) {
    const std::uint32_t tail = served.doorbells[2 * qid].load(std::memory_order_acquire);
    const std::uint32_t cq_head = served.doorbells[2 * qid + 1].load(std::memory_order_acquire);
    // Stops on a tail outside the ring, an empty submission ring or a full completion ring. One
    // completion slot always stays free, since equal cursors mean empty: at depth 512 with cq_tail
    // 511 and head 0, (511 + 1) % 512 = 0 counts as full.
    if (tail >= depth || tail == q.head || (q.cq_tail + 1) % depth == cq_head % depth) break;
    const std::uint8_t* entry = sq + std::size_t{q.head} * sizeof(Command);
    if (all_zero(entry, sizeof(Command))) break;
    Command command;
    // Works on a copy, since the ring is memory the submitter writes too.
    std::memcpy(&command, entry, sizeof command);
    q.head = (q.head + 1) % depth;
    counters_.total_gpu.fetch_add(1, std::memory_order_relaxed);
    counters_.inflight_gpu.fetch_add(1, std::memory_order_relaxed);
    const std::uint16_t status = execute(drive, command);
    counters_.inflight_gpu.fetch_sub(1, std::memory_order_relaxed);
    auto* slot = reinterpret_cast<Completion*>(cq + std::size_t{q.cq_tail} * sizeof(Completion));
    slot->result = 0;
    slot->reserved = 0;
    slot->sq_head = static_cast<std::uint16_t>(q.head);
    slot->sq_id = static_cast<std::uint16_t>(qid);
    slot->cid = command.cid;
    // The status word is stored last, with release order, so a reader that sees the new phase with
    // acquire order also sees the other fields. Status 0 is stored as 1 while phase is true and as
    // 0 while it is false.
    std::atomic_ref<std::uint16_t>(slot->status)
        .store(static_cast<std::uint16_t>(status << 1 | (q.phase ? 1 : 0)), std::memory_order_release);
    // The phase flips with each pass through the ring, which is how a reader tells new entries
    // from those of the previous pass.
    if (++q.cq_tail == depth) {
      q.cq_tail = 0;
      q.phase = !q.phase;
    }
    q.posted = true;
    took = true;
  }
  return took;
}

std::uint16_t EmulatedDrives::execute(const Drive& drive, const Command& command) {
  // Asked for each command, so a drive that goes away fails its next command; without a callback
  // the drive counts as present.
  if (drive.present && !drive.present()) return kNamespaceNotReady;
  if (command.nsid != 1) return kInvalidNamespace;
  switch (command.opcode) {
    case kIoRead:
    case kIoWrite:
      return read_write(*drive.store, drive.lba_shift, command, command.opcode == kIoWrite, kMaxTransfer);
    case kIoFlush: return drive.store->flush() == plat::ERROR_SUCCESS ? kSuccess : kWriteFault;
    case kIoDatasetManagement: return dataset_management(*drive.store, drive.lba_shift, command);
    default: return kInvalidOpcode;
  }
}

}  // namespace sim::driver
