// The GPU module's data path on the simulated machine, without the service core.
//
// The rig plays the host and the storage driver: it builds a machine with NVMe
// controllers as members, DMA pools, the control page, member queues on the
// controllers and the group's CPU queues, uploads the tables, launches the
// kernels as a launch cycle does, and submits commands to the CPU queues the way
// the driver does for a virtual drive.
//
//   DataPathRig rig({.mode = kRaid5, .members = 4});
//   std::vector<std::uint8_t> data(3 * 4096, 7);
//   EXPECT_EQ(rig.write(10, data), 0);
//   rig.lose_member(2);                       // the controller vanishes
//   EXPECT_EQ(rig.read(10, 3, out), 0);       // rebuilt from the others
//
// One rig per test; not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/cuda_runtime.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/physical_memory.h"
#include "server/gpu/abi/drive_instance_state.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/gpu/module_state.h"

namespace rig {

struct RigOptions {
  RaidMode mode = kRaid5;
  int members = 4;
  int lba_shift = 9;
  int queues_per_drive = 2;
  int cpu_queues = 2;
  std::uint64_t member_bytes = 8ull << 20;
  bool members_in_memory = false;  // the controllers keep their blocks in memory, not in image files
  std::uint32_t gpu_pool_pages = 4096;  // the module's pages for parity and old data
  std::uint32_t member_timeout_ms = 0;  // 0: the module's own
  std::uint16_t group_state = 2;        // optimal
  std::uint8_t read_only = 0;
  std::uint8_t media = 0;
};

// A read or write of `blocks` group blocks from `block` on, PRPs still to fill.
NvmeCommand io_command(std::uint8_t opcode, std::uint64_t block, std::uint32_t blocks);

// One command in flight on a CPU queue.
struct Pending {
  int qid = 1;
  std::uint16_t cid = 0;
  std::vector<std::uint32_t> pages;  // kernel pool pages: data, then the PRP list
};

class DataPathRig {
 public:
  explicit DataPathRig(const RigOptions& options);
  ~DataPathRig();
  DataPathRig(const DataPathRig&) = delete;
  DataPathRig& operator=(const DataPathRig&) = delete;

  const RigOptions& options() const { return options_; }
  std::uint64_t total_blocks() const { return total_blocks_; }
  IPCPage& page() { return *page_; }
  sim::NvmeController& controller(int member);

  // Group blocks through CPU queue `qid`; the NVMe status of the completion.
  std::uint16_t write(std::uint64_t block, std::span<const std::uint8_t> data, int qid = 1);
  std::uint16_t read(std::uint64_t block, std::uint32_t blocks, std::vector<std::uint8_t>& out,
                     int qid = 1);
  std::uint16_t flush(int qid = 1);
  std::uint16_t deallocate(std::uint64_t block, std::uint32_t blocks, int qid = 1);
  // A raw command with data of `blocks` pages (filled from `data` when given).
  std::uint16_t run(NvmeCommand cmd, std::uint32_t blocks, const std::uint8_t* data, int qid,
                    std::vector<std::uint8_t>* out);

  // A command as it stands, PRPs included.
  std::uint16_t run_raw(NvmeCommand cmd, int qid = 1);
  // Asynchronous form: submit several, then wait for all.
  Pending submit_write(std::uint64_t block, std::span<const std::uint8_t> data, int qid);
  Pending submit_read(std::uint64_t block, std::uint32_t blocks, int qid);
  // Kernel pool pages holding `data`, kept until released: a write from them
  // hands them over as a driver hands over a caller's locked buffer, uncopied.
  std::vector<std::uint32_t> hold_pages(std::span<const std::uint8_t> data);
  void release_pages(const std::vector<std::uint32_t>& pages);
  Pending submit_write_held(std::uint64_t block, const std::vector<std::uint32_t>& pages, int qid);
  // Waits for the command's completion; its status (0xFFFF on timeout); reads copy into `out`.
  std::uint16_t wait(Pending& pending, std::vector<std::uint8_t>* out = nullptr);

  // The kernels exit for a new version and are launched again; the slot is
  // copied anew from `pending` when given.
  void relaunch();
  void stop_kernels();
  void launch_kernels();
  // With the kernels stopped: the member timeout from their next launch on.
  void set_member_timeout_ms(std::uint32_t ms);
  // The member's controller vanishes (completes nothing, reads all ones).
  void lose_member(int member);
  // Commands the module has placed on the member's I/O queues since they were
  // made: a lost member's commands are in flight there, never taken.
  int member_commands_queued(int member);
  // With the kernels stopped: the member's controller comes back (reset), is
  // enabled again and gets its I/O queues on zeroed rings, and the rewritten
  // queue records go to the GPU, as a drive re-initialisation does.
  void reset_member(int member);
  // The host's view of a member: its slot state byte (and drive-instance state).
  void set_member_state(int member, DriveInstanceState state, std::int64_t rebuild_pos = -1);
  IpcDgSlot& slot() { return page_->current_dg_slots[kDg]; }

  // The check events the module handed over, taken and cleared as the host does
  // (list and count zeroed, then the pending word); empty while none are pending.
  std::vector<std::uint64_t> take_check_events();
  // What a member holds at its member block (read from the controller's image).
  std::vector<std::uint8_t> member_block(int member, std::uint64_t member_block);
  std::uint32_t member_instance(int member) const { return kFirstInstance + member; }
  // The first `bytes` of the device printf ring the launch set up.
  std::vector<std::uint8_t> printf_ring(std::size_t bytes);
  // Waits until the kernels of the current launch have ended by themselves.
  bool kernels_ended();
  // Completions that came for no command waiting (a command completed twice).
  std::size_t stray_completions();

  static constexpr int kDg = 1;
  static constexpr int kFirstInstance = 3;

 private:
  void remove_root_unless_failed() const;
  struct Region {
    const sim::MemoryRegion* region = nullptr;
    std::uint64_t device = 0;
  };
  Region take(std::uint64_t bytes, bool io_memory = false);
  void build_machine();
  void build_pools();
  void register_doorbells(int member);
  void enable_controller(int member);
  void disable_controller(int member);
  void create_member_queues(int member);
  std::uint16_t admin(int member, NvmeCommand cmd);
  void build_group_queues();
  void fill_slot();
  void upload();
  std::uint32_t take_kernel_page();
  std::uint64_t kernel_page_phys(std::uint32_t page) const;
  std::uint8_t* kernel_page_host(std::uint32_t page) const;
  Pending submit(NvmeCommand cmd, std::uint32_t blocks, const std::uint8_t* data, int qid);
  // Queues `cmd` with `pages` as its data; the PRP list page, if any, is the Pending's.
  Pending post(NvmeCommand cmd, const std::vector<std::uint32_t>& pages, int qid);
  void reap_completions();

  RigOptions options_;
  std::filesystem::path root_;
  std::uint64_t total_blocks_ = 0;
  std::vector<Region> regions_;
  IPCPage* page_ = nullptr;
  std::uint64_t page_device_ = 0;
  Region kernel_pool_, gpu_pool_, group_page_;
  std::vector<bool> kernel_page_used_;
  std::uint32_t next_kernel_page_ = 0;
  std::vector<NvmeQueuePair> records_;
  std::vector<Region> member_bars_;
  std::vector<std::vector<std::pair<Region, Region>>> member_rings_;  // per member: (SQ, CQ) per queue
  struct AdminQueue {
    Region sq, cq;
    std::uint32_t tail = 0, head = 0;
    bool phase = true;
  };
  std::vector<AdminQueue> admin_;
  struct CpuQueue {
    Region sq, cq;
    std::uint32_t tail = 0, head = 0;
    bool phase = true;
    std::uint16_t next_cid = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> done;  // cid, status
  };
  std::vector<CpuQueue> cpu_;
  plat::cudaStream_t stream1_ = nullptr, stream2_ = nullptr;
  bool running_ = false;
  void* printf_buffer_ = nullptr;
  std::uint32_t primary_blocks_ = 0;
};

}  // namespace rig
