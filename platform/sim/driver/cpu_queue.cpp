/*
 * Puts commands on one submission ring and hands each completion to its caller by command id.
 * run() claims a slot, rings the tail doorbell and polls through reap(), which settles whatever
 * has arrived, so callers finish one another's commands. The mutex guards rings and slots and is
 * dropped around each pause. restart() wipes the slots and raises the generation, by which a
 * caller still polling learns that its command is gone.
 */
#include "platform/sim/driver/cpu_queue.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/sim/driver/nvme_status.h"

namespace sim::driver {
namespace {

// Back-off of a waiting caller: a few yields, then sleeps doubling up to 1 ms.
class Backoff {
 public:
  // The first four calls yield, later ones sleep 1, 2, 4 and so on to 512 microseconds, then 1000,
  // since 1024 is capped.
  void pause() {
    if (round_++ < 4) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(sleep_);
    sleep_ = std::min(sleep_ * 2, std::chrono::microseconds(1000));
  }
  void reset() {
    round_ = 0;
    sleep_ = std::chrono::microseconds(1);
  }

 private:
  int round_ = 0;
  std::chrono::microseconds sleep_{1};
};

}  // namespace

CpuQueue::CpuQueue(std::uint16_t qid, std::uint8_t* sq, std::uint8_t* cq, std::uint8_t* doorbell_page,
                   DriverCounters& counters)
    : qid_(qid), page_(doorbell_page), cq_(cq), counters_(counters), rings_(sq, cq, kDepth), slots_(kDepth) {
  std::memset(cq_, 0, kDepth * sizeof(nvme::Completion));
}

void CpuQueue::store_doorbell(std::uint32_t offset, std::uint32_t value) {
  // Release order makes the ring entries written before visible to a reader that acquires the new
  // value.
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(page_ + offset))
      .store(value, std::memory_order_release);
}

// A waiting caller's slot becomes Done and stays taken until that caller collects it. An abandoned
// one has nobody to collect it, so it is freed here, buffer included. One head doorbell covers the
// whole batch.
void CpuQueue::reap() {
  bool any = false;
  while (const auto done = rings_.take()) {
    any = true;
    if (done->cid >= kDepth) continue;
    Slot& slot = slots_[done->cid];
    if (slot.state == State::Waiting) {
      slot.state = State::Done;
      slot.status = nvme::completion_status(done->status);
    } else if (slot.state == State::Abandoned) {
      slot = Slot{};
      --outstanding_;
      counters_.inflight_cpu.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (any) store_doorbell(8u * qid_ + 4, rings_.head());
}

CpuQueue::Outcome CpuQueue::run(nvme::Command command, std::unique_ptr<TransferBuffer> buffer,
                                std::chrono::steady_clock::time_point deadline) {
  Backoff backoff;
  AnnotatedLock lock(mutex_);
  // One entry stays empty, so a full ring never looks empty to the GPU module.
  for (reap(); outstanding_ >= kDepth - 1; reap()) {
    // Nothing was submitted and no id taken, so the buffer just dies with the argument.
    if (std::chrono::steady_clock::now() > deadline) return {plat::ERROR_TIMEOUT, nullptr};
    lock.unlock();
    backoff.pause();
    lock.lock();
  }
  while (slots_[next_cid_].state != State::Free) next_cid_ = (next_cid_ + 1) % kDepth;
  // The search above ends because at most 1022 of the 1024 slots are taken here.
  const std::uint16_t cid = next_cid_;
  next_cid_ = (next_cid_ + 1) % kDepth;
  const std::uint64_t generation = generation_;
  slots_[cid] = Slot{State::Waiting, 0, generation, std::move(buffer)};
  ++outstanding_;
  counters_.total_cpu.fetch_add(1, std::memory_order_relaxed);
  counters_.inflight_cpu.fetch_add(1, std::memory_order_relaxed);
  command.cid = cid;
  store_doorbell(8u * qid_, rings_.put(command));
  backoff.reset();
  for (;;) {
    reap();
    // Looked up afresh each round because the lock was dropped. After a restart the slot is either
    // Free or taken by a newer command, which the generation tells apart.
    Slot& slot = slots_[cid];
    if (slot.generation != generation || slot.state == State::Free)
      return {plat::ERROR_OPERATION_ABORTED, nullptr};
    // Tested before the deadline, so a completion found in the last round still counts.
    if (slot.state == State::Done) {
      Outcome out{win32_of_nvme(slot.status), std::move(slot.buffer)};
      slot = Slot{};
      --outstanding_;
      counters_.inflight_cpu.fetch_sub(1, std::memory_order_relaxed);
      return out;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // outstanding_ and the in-flight counter stay raised until reap() or restart() frees the
      // slot.
      slot.state = State::Abandoned;
      return {plat::ERROR_TIMEOUT, nullptr};
    }
    lock.unlock();
    backoff.pause();
    lock.lock();
  }
}

void CpuQueue::restart() {
  AnnotatedLock lock(mutex_);
  for (Slot& slot : slots_) slot = Slot{};
  // The counter is shared, so only this queue's own share is taken off, before outstanding_ is
  // cleared.
  counters_.inflight_cpu.fetch_sub(outstanding_, std::memory_order_relaxed);
  outstanding_ = 0;
  ++generation_;
  rings_.restart();
  // No completion of the queue's last life is taken for new.
  std::memset(cq_, 0, kDepth * sizeof(nvme::Completion));
}

}  // namespace sim::driver
