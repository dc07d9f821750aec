// The NVMe controller model: one controller with one namespace on a backing image.
//
// Its register block (BAR 0, 16 KiB) is an MMIO region of simulated physical
// memory: CAP, VS, CC, CSTS, AQA, ASQ, ACQ and the doorbells from 0x1000 with
// the configured stride. Whoever drives it (the storage driver stand-in, the
// GPU module through doorbells) writes registers with sim::mmio_write32 and
// reads them with plain loads, as with real hardware:
//
//   setting CC.EN creates the admin queues from AQA/ASQ/ACQ and sets CSTS.RDY;
//   a tail doorbell wakes the controller's worker, which fetches commands,
//   moves data through PRP1/PRP2 and PRP lists, and posts completions with
//   the phase tag; a head doorbell frees completion slots.
//
// The admin commands served: identify (controller, namespace), get log page
// (S.M.A.R.T./health), get/set features (volatile write cache, number of
// queues), create/delete I/O submission and completion queues, and, on a
// controller with a TPer (`opal:`), security send/receive. The I/O commands:
// read, write, flush, dataset management (deallocate); media access fails
// with Access Denied while the TPer holds the range locked.
//
// The same identity, log and features also answer the Windows storage queries
// on the controller's and its disk's paths (identify_controller, smart_log, ...).
//
// One worker thread per controller, joined by the destructor. Out of work it
// polls its doorbells for a short while, then sleeps until one rings; a doorbell
// write signals the worker only while it sleeps. Every public function is
// thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/machine/block_store.h"
#include "platform/sim/machine/fault_knobs.h"
#include "platform/sim/machine/machine_config.h"
#include "platform/sim/machine/nvme_defs.h"
#include "platform/sim/machine/opal_tper.h"
#include "platform/sim/machine/physical_memory.h"

namespace sim {

class NvmeController final : public MmioDevice {
 public:
  // Where the volatile-write-cache setting lives (the machine's shared state).
  struct WriteCacheSetting {
    std::function<bool()> get;
    std::function<void(bool)> set;
  };

  NvmeController(NvmeControllerConfig config, std::shared_ptr<ImageStore> image,
                 WriteCacheSetting write_cache);
  ~NvmeController();
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  const NvmeControllerConfig& config() const { return config_; }
  // The NQN the controller reports (its subsystem NQN, else the default form).
  const std::string& nqn() const { return nqn_; }
  ImageStore& image() { return *image_; }
  std::uint64_t block_size() const { return 1ull << config_.lba_shift; }
  std::uint64_t block_count() const { return config_.size >> config_.lba_shift; }

  // BAR 0: its physical address and the host address of the register block.
  std::uint64_t bar0() const { return bar0_->phys; }
  volatile std::uint8_t* registers() const { return bar0_->host; }

  // Plugged in or vanished (this process's view). A vanished controller reads
  // all ones, ignores its doorbells and completes nothing; plugged in again it
  // comes back reset, before set_present(true) returns.
  void set_present(bool present);
  bool present() const { return present_.load(std::memory_order_acquire); }

  // Called after completions were posted to a queue whose interrupts are
  // enabled, with the queue's interrupt vector; on the worker thread.
  void set_interrupt_handler(std::function<void(std::uint16_t vector)> handler);

  // Answers of the Windows storage queries; status kSuccess or an NVMe status.
  std::uint16_t identify(std::uint8_t cns, std::uint32_t nsid, std::uint8_t out[4096]) const;
  // Blocks while log reads are hung (until released or the controller vanishes).
  std::uint16_t smart_log(std::uint8_t out[512]);
  std::uint16_t get_feature(std::uint8_t fid, std::uint32_t cdw11, std::uint32_t* cdw0) const;
  std::uint16_t set_feature(std::uint8_t fid, std::uint32_t cdw11, std::uint32_t* cdw0);
  // The TCG TPer of a self-encrypting controller; null without `opal:`.
  OpalTper* tper() const { return tper_.get(); }

  // Deallocates every block of the namespace.
  std::uint16_t deallocate_all();

  // Fault knobs: "admin:<opcode>" and "io:<opcode>" (hex, two digits) fail the
  // command with the NVMe status given as the knob's error.
  FaultKnobs& faults() { return faults_; }
  // A hung log read: smart_log and Get Log Page wait while this is set.
  void hang_log_reads(bool hang);
  // Writes that reach block `first_block` or beyond (below `end_block`) wait in
  // the worker until release_writes() or the controller vanishes: a test stops
  // its host while a long transfer is known to be in progress there. An end
  // lets the host's own writes behind it, such as its metadata, go through.
  void hold_writes_from(std::uint64_t first_block, std::uint64_t end_block = kNoHold);
  void release_writes();
  // Log reads and writes waiting on a hang or hold now.
  int held_commands();
  // Wake-ups of the worker asked for (doorbells, CC writes, replugs), and how
  // many of them it had been asked for when it last woke up: equal once it has
  // acted on every one.
  std::uint64_t kicks_asked() const;
  std::uint64_t kicks_taken() const;
  // Reads of blocks [first, first + count) complete with a media error.
  void add_media_error(std::uint64_t first_block, std::uint64_t count);

 private:
  struct SubmissionQueue {
    bool live = false;
    std::uint8_t* host = nullptr;
    std::uint32_t size = 0;
    std::uint32_t head = 0;
    std::uint16_t cqid = 0;
  };
  struct CompletionQueue {
    bool live = false;
    std::uint8_t* host = nullptr;
    std::uint32_t size = 0;
    std::uint32_t tail = 0;
    bool phase = true;
    bool interrupts = false;
    std::uint16_t vector = 0;
  };
  struct Outcome {
    std::uint16_t status = nvme::kSuccess;
    std::uint32_t result = 0;
  };

  void mmio_write(std::uint64_t offset, std::uint32_t value) override;
  void kick();
  void run();
  bool wait_for_kick();
  void sleep_until_kicked();
  void reset_registers();
  void apply_controller_configuration();
  bool serve_round();
  bool cq_full(const CompletionQueue& cq, std::uint16_t cqid) const;
  void post(std::uint16_t sqid, const SubmissionQueue& sq, const nvme::Command& cmd, Outcome out);

  Outcome execute_admin(const nvme::Command& cmd);
  Outcome execute_io(const nvme::Command& cmd);
  Outcome create_cq(const nvme::Command& cmd);
  Outcome create_sq(const nvme::Command& cmd);
  Outcome delete_queue(const nvme::Command& cmd, bool completion);
  Outcome read_write(const nvme::Command& cmd, bool write);
  Outcome dataset_management(const nvme::Command& cmd);
  Outcome copy_to_host(const nvme::Command& cmd, const void* data, std::size_t length);
  Outcome security(const nvme::Command& cmd, bool send);
  std::uint32_t stride() const { return config_.doorbell_stride; }
  void wait_while_log_hung();
  void wait_while_write_held(const nvme::Command& cmd);

  const NvmeControllerConfig config_;
  const std::string nqn_;
  const std::shared_ptr<ImageStore> image_;
  const MemoryRegion* bar0_ = nullptr;
  FaultKnobs faults_;
  const std::unique_ptr<OpalTper> tper_;
  const WriteCacheSetting write_cache_;
  std::atomic<bool> present_{true};
  std::atomic<std::uint64_t> blocks_read_{0}, blocks_written_{0}, reads_{0}, writes_{0};

  // Doorbell values, written by any thread, read by the worker.
  std::unique_ptr<std::atomic<std::uint32_t>[]> sq_tail_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> cq_head_;

  // A doorbell or a register rang since the worker last looked; the worker sleeps on wake_.
  std::atomic<bool> kicked_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<std::uint64_t> kicks_asked_{0}, kicks_taken_{0};

  AnnotatedMutex mutex_;
  std::condition_variable wake_;
  std::condition_variable replugged_;  // the worker has applied a replug
  bool stop_ DRAVO_GUARDED_BY(mutex_) = false;
  bool wanted_present_ DRAVO_GUARDED_BY(mutex_) = true;  // the latest set_present
  bool reset_pending_ DRAVO_GUARDED_BY(mutex_) = false;  // registers to restore (plugged in again)
  std::function<void(std::uint16_t)> interrupt_ DRAVO_GUARDED_BY(mutex_);

  static constexpr std::uint64_t kNoHold = ~0ull;
  AnnotatedMutex hold_mutex_;
  std::condition_variable released_;
  bool log_hung_ DRAVO_GUARDED_BY(hold_mutex_) = false;
  std::uint64_t writes_held_from_ DRAVO_GUARDED_BY(hold_mutex_) = kNoHold;
  std::uint64_t writes_held_until_ DRAVO_GUARDED_BY(hold_mutex_) = kNoHold;
  int held_ DRAVO_GUARDED_BY(hold_mutex_) = 0;

  // Worker thread only.
  bool enabled_ = false;
  std::vector<SubmissionQueue> sqs_;
  std::vector<CompletionQueue> cqs_;

  std::thread worker_;  // last: starts after everything above is built
};

}  // namespace sim
