// The interface module: the globals the host copies to and from, and the
// set-up kernels of every launch (README, sections 6 and 7).
#include "server/gpu/gpu_module_image.h"
#include "server/gpu/raid_engine.h"

// Host-visible globals.
#define DRAVO_DEFINE_GLOBAL(type, name, extent) DRAVO_DEVICE type name extent;
DRAVO_GPU_IF_GLOBALS(DRAVO_DEFINE_GLOBAL)
#undef DRAVO_DEFINE_GLOBAL

// Internal globals.
DRAVO_DEVICE Gf256Tables gf_tables;
DRAVO_DEVICE std::uint64_t ipc_page_gpu;
DRAVO_DEVICE std::uint32_t cpu_queue_count;
DRAVO_DEVICE std::uint32_t member_queue_count;
DRAVO_DEVICE std::uint32_t primary_block_total;
DRAVO_DEVICE QueueCursor queue_cursors[kNvmeQueuePairRecords];
DRAVO_DEVICE std::uint32_t cid_tables[kPdQueuePairRecords][kMemberQueueMaxEntries];
DRAVO_DEVICE std::uint32_t job_bits[kParityJobs / 32];
DRAVO_DEVICE std::uint32_t page_bits[kMaxGpuPages / 32];
DRAVO_DEVICE std::uint32_t gpu_page_count;
DRAVO_DEVICE std::uint32_t row_locks[kIpcDgSlots][kRowLockWords];
DRAVO_DEVICE SlotRun slot_runs[kIpcDgSlots];
DRAVO_DEVICE std::uint64_t rebuild_rows[kIpcDriveInstances];
DRAVO_DEVICE std::uint32_t reported_instances;
DRAVO_DEVICE WarpRun secondary_runs[kSecondaryWarps];
DRAVO_DEVICE WarpRun primary_runs[kMaxPrimaryWarps];
DRAVO_DEVICE std::uint16_t reap_list[kPdQueuePairRecords];
DRAVO_DEVICE std::uint32_t reap_count;
DRAVO_DEVICE ComputeBoard compute_boards[kSecondaryWarps];
DRAVO_DEVICE std::uint32_t compute_open[kSecondaryWarps / 32];

namespace {

inline constexpr std::uint8_t kLbaShifts[2] = {9, 12};
inline constexpr std::uint16_t kDgStateInit = 7;
inline constexpr std::uint16_t kDgStateResync = 8;

DRAVO_DEVICE bool is_first_thread(unsigned t) { return dv_block_idx() == 0 && t == 0; }

// The module's GPU pool pages: the first node's GPU pool without its page-address table.
DRAVO_DEVICE void init_page_allocator() {
  const unsigned id = dma_pool.node_ids[0] & 127;
  gpu_page_count = dma_pool.node_count == 0 || addr_offs[kAddrOffsGpuDevice + id] == -1
                       ? 0
                       : (dma_pool.gpu_pool_pages < kMaxGpuPages ? dma_pool.gpu_pool_pages : kMaxGpuPages);
  for (std::uint32_t w = 0; w < kMaxGpuPages / 32; ++w) page_bits[w] = 0;
  // The address table is as long as the pool has pages beyond the uncovered ones.
  const std::uint64_t base = dma_pool.gpu_pool_paddr[id];
  const std::uint64_t table = dma_pool.gpu_ptbl_paddr[id];
  const std::uint32_t table_pages = dma_pool.gpu_pool_pages > dma_pool.gpu_uncovered_pages
                                        ? dma_pool.gpu_pool_pages - dma_pool.gpu_uncovered_pages
                                        : 0;
  for (std::uint32_t p = 0; p < gpu_page_count; ++p) {
    const std::uint64_t page = base + std::uint64_t{p} * kBlockBytes;
    if (page + kBlockBytes > table && page < table + std::uint64_t{table_pages} * kBlockBytes) {
      page_bits[p / 32] |= 1u << (p % 32);
    }
  }
}

DRAVO_DEVICE std::uint32_t member_queue_depth(std::uint8_t lba_qlen) {
  const std::uint32_t entries = 1u << (lba_qlen & 0xF);
  return entries < kMemberQueueMaxEntries ? entries : kMemberQueueMaxEntries;
}

// Queues whose record the host rewrote (byte 98 back at 0xFF) start anew: the
// member ops outstanding on a reset member queue go out again, commands of a
// reset CPU queue are dropped without completion.
DRAVO_DEVICE void take_over_fresh_queues(std::uint32_t member_depth[kIpcDriveInstances]) {
  for (int record = 0; record < kNvmeQueuePairRecords; ++record) {
    NvmeQueuePair& qp = nvme_qps[record];
    QueueCursor& cursor = queue_cursors[record];
    cursor.lock = 0;
    if (qp.in_use != 1 || qp.untouched0 == kQueueTaken) continue;
    const bool member = record < kPdQueuePairRecords;
    if (member) {
      for (std::uint32_t cid = 0; cid < kMemberQueueMaxEntries; ++cid) {
        const std::uint32_t entry = cid_tables[record][cid];
        cid_tables[record][cid] = 0;
        if (entry == 0) continue;
        if (entry & kCidAbandoned) {
          if ((entry & 0xFFFFu) != 0) bitmap_free(page_bits, (entry & 0xFFFFu) - 1);
          continue;
        }
        for_each_merged_op(entry - 1, [](ParityJob& job, MemberOp& op) {
          if (op.state != kOpSubmitted) return;
          op.state = kOpQueued;
          job.pending -= 1;
        });
      }
    } else {
      const int dg = (record - kPdQueuePairRecords) / kDgCpuQueues;
      const int qid = (record - kPdQueuePairRecords) % kDgCpuQueues + 1;
      for (std::uint32_t c = 0; c < kRaidCmds; ++c) {
        RaidCmd& cmd = cmd_at(c);
        if ((raid_cmd_pool.used_bits[c / 32] >> (c % 32) & 1) && cmd.dg == dg && cmd.qid == qid) {
          cmd_abort(cmd, true);
        }
      }
    }
    cursor.sq_tail = 0;
    cursor.sq_head = 0;
    cursor.cq_head = 0;
    cursor.cq_phase = 1;
    cursor.outstanding = 0;
    cursor.next_cid = 0;
    cursor.depth = member ? member_depth[record / kPdQueuesPerSlot] : kCpuQueueEntries;
    qp.untouched0 = kQueueTaken;
  }
}

// Which members each slot may use in this launch.
DRAVO_DEVICE void derive_slot_runs(const IPCPage& page, std::uint32_t member_depth[kIpcDriveInstances]) {
  for (int i = 0; i < kIpcDriveInstances; ++i) {
    member_depth[i] = kMemberQueueMaxEntries;
    rebuild_rows[i] = ~0ull;
  }
  for (int dg = 0; dg < kIpcDgSlots; ++dg) {
    const IpcDgSlot& s = page.current_dg_slots[dg];
    SlotRun& run = slot_runs[dg];
    run.geometry = RaidGeometry{s.raid_mode, s.member_count, s.total_blocks};
    run.active = s.member_count != 0 && raid_geometry_valid(run.geometry);
    run.usable = run.rebuilding = run.down = run.media = 0;
    run.read_only = s.flags & kIpcDgReadOnly;
    run.zero_init = s.zero_init != 0;
    run.rebuild_speed = s.rebuild_speed;
    run.unsynced_row = (s.state == kDgStateInit || s.state == kDgStateResync) && s.cc_policy == 0 &&
                               s.sync_pos != ~0ull
                           ? s.sync_pos / kIpcSectorsPerBlock
                           : ~0ull;
    run.cc_policy = s.cc_policy;
    run.check_row = s.cc_policy != 0 ? s.sync_pos / kIpcSectorsPerBlock : ~0ull;
    if (!run.active) continue;
    for (int m = 0; m < s.member_count; ++m) {
      const IpcDgMember& e = s.members[m];
      const int instance = e.instance;
      run.instance[m] = e.instance;
      run.lba_shift[m] = static_cast<std::uint8_t>(e.lba_qlen >> 4);
      if (e.type_flags & kIpcMemberMedia) run.media |= 1u << m;
      if (instance >= kIpcDriveInstances) continue;
      member_depth[instance] = member_queue_depth(e.lba_qlen);
      run.depth[m] = static_cast<std::uint16_t>(member_depth[instance]);
      const std::int32_t reported = page.pd_slot_state[instance];
      const bool shift_ok = run.lba_shift[m] == kLbaShifts[0] || run.lba_shift[m] == kLbaShifts[1];
      const bool active = e.state == kPdStateOnline || e.state == kPdStateRebuild;
      if (!active || !shift_ok || reported == kPdStateFailed || reported == kPdStateMissing) continue;
      run.usable |= 1u << m;
      if (e.state == kPdStateRebuild) {
        run.rebuilding |= 1u << m;
        const std::int64_t position = page.rebuild_pos[instance];
        rebuild_rows[instance] = position < 0 ? 0 : static_cast<std::uint64_t>(position) / kIpcSectorsPerBlock;
      }
    }
  }
}

// Commands go back on their owners' lists; those of groups no longer served end.
DRAVO_DEVICE void rebuild_command_lists() {
  for (int w = 0; w < kSecondaryWarps; ++w) secondary_runs[w].cmd_head = kNone;
  for (std::uint32_t c = 0; c < kRaidCmds; ++c) {
    if (!(raid_cmd_pool.used_bits[c / 32] >> (c % 32) & 1)) continue;
    RaidCmd& cmd = cmd_at(c);
    if (!slot_runs[cmd.dg].active) cmd_abort(cmd, cmd.qid == 0);
    const std::uint32_t owner =
        cmd.qid == 0 ? kBackgroundWarp
                     : cpu_queue_owner(cmd.dg * cpu_queue_count + (cmd.qid - 1u) % cpu_queue_count);
    cmd.owner = static_cast<std::uint16_t>(owner);
    cmd.next = secondary_runs[owner].cmd_head;
    secondary_runs[owner].cmd_head = c;
  }
}

// Member queues the primary warps reap: those of every served member, and any
// with commands still outstanding.
DRAVO_DEVICE void build_reap_list() {
  std::uint32_t served = 0;
  for (int dg = 0; dg < kIpcDgSlots; ++dg) {
    const SlotRun& run = slot_runs[dg];
    if (!run.active) continue;
    for (int m = 0; m < run.geometry.members; ++m) {
      if (run.instance[m] < kIpcDriveInstances) served |= 1u << run.instance[m];
    }
  }
  reap_count = 0;
  for (int record = 0; record < kPdQueuePairRecords; ++record) {
    const int instance = record / kPdQueuesPerSlot;
    const int queue = record % kPdQueuesPerSlot + 1;
    const bool wanted = (served >> instance & 1) && static_cast<std::uint32_t>(queue) <= member_queue_count;
    if (nvme_qps[record].in_use != 1 || nvme_qps[record].untouched0 != kQueueTaken) continue;
    if (wanted || queue_cursors[record].outstanding != 0) {
      reap_list[reap_count++] = static_cast<std::uint16_t>(record);
    }
  }
}

}  // namespace

// Once per service start: the field tables, the pools and the page allocator.
DRAVO_GLOBAL void gpu_init_tables() {
  DV_FOR_EACH_THREAD(t) {
    gf256_fill_entry(gf_tables, dv_block_idx() * dv_block_dim() + t);
    if (!is_first_thread(t)) continue;
    for (std::uint32_t w = 0; w < kRaidCmds / 32; ++w) raid_cmd_pool.used_bits[w] = 0;
    for (std::uint32_t w = 0; w < kParityJobs / 32; ++w) job_bits[w] = 0;
    for (int dg = 0; dg < kIpcDgSlots; ++dg) {
      for (int w = 0; w < kRowLockWords; ++w) row_locks[dg][w] = 0;
    }
    raid_pool_used = 0;
    pjob_pool.capacity = kParityJobs;
    init_page_allocator();
  }
}

DRAVO_GLOBAL void gpu_attach_ipc(IPCPage* page, std::uint32_t cpu_queues) {
  DV_FOR_EACH_THREAD(t) {
    if (!is_first_thread(t)) continue;
    ipc_page_gpu = reinterpret_cast<std::uint64_t>(page);
    cpu_queue_count = cpu_queues == 0 ? 1 : cpu_queues > kDgCpuQueues ? kDgCpuQueues : cpu_queues;
  }
}

DRAVO_GLOBAL void gpu_config_queues(std::uint32_t queues_per_drive, std::uint32_t primary_blocks) {
  DV_FOR_EACH_THREAD(t) {
    if (!is_first_thread(t)) continue;
    member_queue_count = queues_per_drive == 0 ? 1
                         : queues_per_drive > kPdQueuesPerSlot ? kPdQueuesPerSlot
                                                               : queues_per_drive;
    primary_block_total = primary_blocks;
  }
}

// Events of a check the host has since stopped are dropped, so that the next
// check does not hand them over as its own.
DRAVO_DEVICE void drop_stale_check_events() {
  for (int dg = 0; dg < kIpcDgSlots; ++dg) {
    if (slot_runs[dg].active && slot_runs[dg].cc_policy != 0) return;
  }
  cc_event_nr = 0;
  store_volatile(&control_page()->cc_events_pending, std::uint16_t{0});
}

// Derives this launch's view of the slots and takes the queues and commands over.
DRAVO_GLOBAL void gpu_prepare_run() {
  DV_FOR_EACH_THREAD(t) {
    if (!is_first_thread(t)) continue;
    const IPCPage& page = *control_page();
    std::uint32_t member_depth[kIpcDriveInstances];
    reported_instances = 0;
    derive_slot_runs(page, member_depth);
    drop_stale_check_events();
    take_over_fresh_queues(member_depth);
    rebuild_command_lists();
    build_reap_list();
    for (int w = 0; w < kSecondaryWarps; ++w) {
      secondary_runs[w].heartbeat_ns = 0;
      secondary_runs[w].timeout_check_ns = 0;
      compute_boards[w].count = 0;
    }
    for (std::uint32_t& open : compute_open) open = 0;
    for (int w = 0; w < kMaxPrimaryWarps; ++w) primary_runs[w].heartbeat_ns = 0;
    dv_fence_system();
  }
}

// Copies a word the host cannot reach directly; never launched by the host.
DRAVO_GLOBAL void read_ptr(std::uint32_t* from, std::uint32_t* to) {
  DV_FOR_EACH_THREAD(t) {
    if (t == 0) *dv_ptr(to) = dv_load_volatile(dv_ptr(from));
  }
}

// Rings a doorbell; never launched by the host.
DRAVO_GLOBAL void set_dbl(std::uint32_t* doorbell, std::uint32_t value) {
  DV_FOR_EACH_THREAD(t) {
    if (t == 0) dv_mmio_write32(reinterpret_cast<std::uint64_t>(doorbell), value);
  }
}

DV_MODULE(gpu_if, gpu_module_image());
DV_KERNEL(gpu_if, gpu_init_tables);
DV_KERNEL(gpu_if, gpu_attach_ipc);
DV_KERNEL(gpu_if, gpu_config_queues);
DV_KERNEL(gpu_if, gpu_prepare_run);
DV_KERNEL(gpu_if, read_ptr);
DV_KERNEL(gpu_if, set_dbl);
#define DRAVO_REGISTER_GLOBAL(type, name, extent) DV_GLOBAL(gpu_if, name);
DRAVO_GPU_IF_GLOBALS(DRAVO_REGISTER_GLOBAL)
#undef DRAVO_REGISTER_GLOBAL
