// Cost of the NVMe controller simulation: commands per second through one
// controller's I/O queue, 4 KiB and 128 KiB, reads and writes, 32 in flight.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/nvme_defs.h"
#include "platform/sim/mmio.h"

namespace {

using namespace sim;
using namespace sim::nvme;

// The admin and I/O rings both have 64 slots. A ring holds at most 63 entries before full looks
// like empty, so 32 commands in flight never fill one.
constexpr std::uint32_t kEntries = 64;
constexpr std::uint32_t kDepth = 32;

// Acts as the host driver of one controller and polls for completions. The constructor brings up
// the admin queue and uses it to create I/O queue pair 1, which run() then keeps using.
class Bench {
 public:
  Bench() {
    const auto root = std::filesystem::temp_directory_path() / ("dravo-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    ::setenv("DRAVO_SIM_ROOT", root.c_str(), 1);
    std::string error;
    if (Machine::reset(R"(
nvme:
  controllers:
    - {id: b0, pci: "0000:21:00.0", serial: "BENCH0", nqn: "nqn.bench", size: 1GiB, io_queues: 4, queue_entries: 64}
)", &error) != 0) std::abort();
    ctrl_ = Machine::get().controller("b0");
    PhysicalMemory& mem = PhysicalMemory::instance();
    asq_ = mem.allocate(4096, 4096, 0);
    acq_ = mem.allocate(4096, 4096, 0);
    sq_ = mem.allocate(kEntries * sizeof(Command), 4096, 0);
    cq_ = mem.allocate(kEntries * sizeof(Completion), 4096, 0);
    data_ = mem.allocate(kDepth * 131072, 4096, 0);
    lists_ = mem.allocate(kDepth * 4096, 4096, 0);
    // Queue sizes are zero-based, so 64 entries are written as 63, submission in the low half and
    // completion in the high half. Sizes and base addresses must be in place before the enable bit
    // is set.
    reg(kRegAqa, (kEntries - 1) | ((kEntries - 1) << 16));
    reg(kRegAsq, static_cast<std::uint32_t>(asq_->phys));
    reg(kRegAsq + 4, static_cast<std::uint32_t>(asq_->phys >> 32));
    reg(kRegAcq, static_cast<std::uint32_t>(acq_->phys));
    reg(kRegAcq + 4, static_cast<std::uint32_t>(acq_->phys >> 32));
    reg(kRegCc, kCcEnable);
    // The volatile read fetches the register afresh on each pass. The wait has no time limit.
    while (!(*reinterpret_cast<volatile std::uint32_t*>(ctrl_->registers() + kRegCsts) & kCstsReady)) {
    }
    // The completion queue comes first because the submission queue names it: the high half of the
    // second command's cdw11 is completion queue 1.
    Command cq{};
    cq.opcode = kAdminCreateCq;
    cq.prp1 = cq_->phys;
    cq.cdw10 = 1 | ((kEntries - 1) << 16);
    cq.cdw11 = 1;
    admin(cq);
    Command sq{};
    sq.opcode = kAdminCreateSq;
    sq.prp1 = sq_->phys;
    sq.cdw10 = 1 | ((kEntries - 1) << 16);
    sq.cdw11 = 1 | (1u << 16);
    admin(sq);
  }

  // Submits `count` commands of `bytes` each, kDepth at a time, and reaps them.
  void run(std::uint8_t opcode, std::size_t bytes, std::size_t count) {
    // Work goes out in whole batches, so a count of 40 would submit 64 commands.
    for (std::size_t done = 0; done < count; done += kDepth) {
      for (std::uint32_t i = 0; i < kDepth; ++i) {
        Command c{};
        c.opcode = opcode;
        c.nsid = 1;
        c.cid = static_cast<std::uint16_t>(i);
        // Commands cover consecutive ranges: at 4 KiB, command 3 of the first batch starts at
        // block 24. The modulus keeps the last block of a transfer inside the namespace.
        const std::uint64_t lba = ((done + i) * (bytes / 512)) % (ctrl_->block_count() - bytes / 512);
        c.cdw10 = static_cast<std::uint32_t>(lba);
        // The block count is zero-based too: 4 KiB is 7, 128 KiB is 255.
        c.cdw12 = static_cast<std::uint32_t>(bytes / 512 - 1);
        // Each command in flight owns a 128 KiB slice of the data region, so bytes must not exceed
        // 131072.
        const std::uint64_t buf = data_->phys + i * 131072;
        c.prp1 = buf;
        if (bytes == 8192) c.prp2 = buf + 4096;
        // Beyond two pages prp2 points to a list of the pages after the first; 128 KiB needs 31
        // entries, well within the command's own list page.
        if (bytes > 8192) {
          auto* list = reinterpret_cast<std::uint64_t*>(lists_->host + i * 4096);
          for (std::size_t p = 1; p < bytes / 4096; ++p) list[p - 1] = buf + p * 4096;
          c.prp2 = lists_->phys + i * 4096;
        }
        std::memcpy(sq_->host + sq_tail_ * sizeof(Command), &c, sizeof c);
        sq_tail_ = (sq_tail_ + 1) % kEntries;
      }
      // One doorbell write publishes the whole batch, after all its entries are in memory.
      mmio_write32(ctrl_->registers() + sq_tail_doorbell(1, 4), sq_tail_);
      for (std::uint32_t i = 0; i < kDepth; ++i) reap(cq_, cq_head_, phase_, 1);
    }
  }

 private:
  void reg(std::uint32_t off, std::uint32_t v) { mmio_write32(ctrl_->registers() + off, v); }

  void reap(const MemoryRegion* cq, std::uint32_t& head, bool& phase, std::uint16_t qid) {
    auto* slot = reinterpret_cast<Completion*>(cq->host + head * sizeof(Completion));
    // The phase bit tells a new entry from one left by the previous pass. The acquire load orders
    // the later reads of the entry after it.
    while (completion_phase(std::atomic_ref<std::uint16_t>(slot->status).load(std::memory_order_acquire)) != phase) {
    }
    if (completion_status(slot->status) != kSuccess) std::abort();
    // After slot 63 the expected phase flips, since the controller inverts the bit on each pass
    // through the ring.
    if (++head == kEntries) head = 0, phase = !phase;
    mmio_write32(ctrl_->registers() + cq_head_doorbell(qid, 4), head);
  }

  // Runs one admin command to completion before returning, so the next may rely on its result.
  void admin(Command c) {
    std::memcpy(asq_->host + asq_tail_ * sizeof c, &c, sizeof c);
    asq_tail_ = (asq_tail_ + 1) % kEntries;
    reg(sq_tail_doorbell(0, 4), asq_tail_);
    reap(acq_, acq_head_, aphase_, 0);
  }

  std::shared_ptr<NvmeController> ctrl_;
  const MemoryRegion *asq_, *acq_, *sq_, *cq_, *data_, *lists_;
  std::uint32_t asq_tail_ = 0, acq_head_ = 0, sq_tail_ = 0, cq_head_ = 0;
  bool aphase_ = true, phase_ = true;
};

// Built on the first call and shared by all runs, so ring positions and phases carry on from one
// benchmark to the next.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_NvmeQueue(benchmark::State& state) {
  const auto opcode = static_cast<std::uint8_t>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) bench().run(opcode, bytes, kDepth);
  // Each iteration is one batch of 32 commands, hence the factor.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDepth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDepth * static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(opcode == kIoRead ? "read " : "write ") + std::to_string(bytes / 1024) + " KiB");
}

BENCHMARK(BM_NvmeQueue)
    ->Args({kIoWrite, 4096})
    ->Args({kIoRead, 4096})
    ->Args({kIoWrite, 131072})
    ->Args({kIoRead, 131072})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
