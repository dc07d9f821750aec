// The persistent grids: gpu_nvme_main reaps the members' completions, gpu_k2
// runs the drive groups' commands. Both keep no state of their own between
// passes: everything lives in device globals, so a relaunch goes on where the
// last launch stopped (README, section 7).
#include "server/gpu/gpu_module_image.h"
#include "server/gpu/background.h"
#include "server/gpu/compute_share.h"

#define DRAVO_DEFINE_GLOBAL(type, name, extent) DRAVO_DEVICE type name extent;
DRAVO_GPU_QUEUE_GLOBALS(DRAVO_DEFINE_GLOBAL)
#undef DRAVO_DEFINE_GLOBAL

namespace {

// Leaves for a new configuration, a stop, a fatal error or an injected fault.
// Lane 0 reads the control page for its warp.
DRAVO_DEVICE bool grid_must_leave(unsigned block, unsigned warp) {
  unsigned leave = 0;
  DV_FOR_EACH_LANE(l) {
    if (l != 0) continue;
    const int fault = dv_injected_fault();
    if (fault != 0) raise_gpu_error(fault, "GPU module fault %d (%d)", 0, block, warp);
    leave = kernels_must_leave() ? 1u : 0u;
  }
  return warp_broadcast(leave) != 0;
}

DRAVO_DEVICE unsigned secondary_fetch(unsigned warp, WarpRun& run) {
  unsigned fetched = 0;
  const std::uint32_t queues = kIpcDgSlots * cpu_queue_count;
  for (std::uint32_t i = cpu_queue_first(warp); i < queues; i += kSecondaryWarps) {
    const int dg = static_cast<int>(i / cpu_queue_count);
    const int qid = static_cast<int>(i % cpu_queue_count) + 1;
    if (!slot_runs[dg].active) continue;
    for (std::uint32_t b = 0; b < kFetchBatch && cmd_fetch(dg, qid, run, warp); ++b) ++fetched;
  }
  return fetched;
}

// Lane 0's part of a pass: fetch, step every owned command, publish the parity
// steps due. Returns whether anything moved, so that a warp only waiting backs off.
DRAVO_DEVICE unsigned secondary_control(unsigned warp, std::uint64_t now) {
  WarpRun& run = secondary_runs[warp];
  run.timeout_tick = now >= run.timeout_check_ns;
  if (run.timeout_tick) run.timeout_check_ns = now + kTimeoutTickNs;
  bool progressed = secondary_fetch(warp, run) != 0;
  progressed |= background_step(run, warp, now);
  std::uint32_t prev = kNone;
  for (std::uint32_t c = run.cmd_head; c != kNone;) {
    RaidCmd& cmd = cmd_at(c);
    const std::uint32_t next = cmd.next;
    if (cmd_step(cmd, c, run, warp, now, progressed)) {
      progressed = true;
      if (prev == kNone) run.cmd_head = next;
      else cmd_at(prev).next = next;
    } else {
      prev = c;
    }
    c = next;
  }
  ring_written_queues(run, warp);
  ComputeBoard& board = compute_boards[warp];
  std::uint32_t count = 0;
  for (std::uint32_t c = run.cmd_head; c != kNone && count < kComputeBatch; c = cmd_at(c).next) {
    for (std::uint32_t j = cmd_at(c).first_job; j != kNone && count < kComputeBatch; j = job_at(j).next) {
      if (job_at(j).state == kJobCompute) store_volatile(&board.jobs[count++], j);
    }
  }
  store_volatile(&board.count, count);
  if (count != 0) compute_board_open(warp, true);
  return progressed || count != 0;
}

// The warp's own parity steps, with other warps taking some meanwhile; a warp
// with none of its own takes some of theirs.
DRAVO_DEVICE unsigned secondary_compute(unsigned block, unsigned warp) {
  const ComputeBoard& board = compute_boards[warp];
  const std::uint32_t count = warp_load(&board.count);
  if (count == 0) return compute_help(warp) != 0;
  compute_own(warp);
  DV_FOR_EACH_LANE(l) {
    if (l != 0) continue;
    compute_board_open(warp, false);
    for (std::uint32_t i = 0; i < count; ++i) {
      ParityJob& job = job_at(board.jobs[i]);
      if (job.state == kJobComputed) job_computed(job, slot_runs[cmd_at(job.cmd).dg], block, warp);
    }
  }
  return 1;
}

DRAVO_DEVICE unsigned secondary_pass(unsigned block, unsigned w, std::uint64_t now) {
  const unsigned warp = block * kSecondaryWarpsPerBlock + w;
  unsigned worked = 0;
  DV_FOR_EACH_LANE(l) {
    if (l != 0) continue;
    beat_heart(&control_page()->secondary_heartbeats[warp], secondary_runs[warp], now);
    worked = secondary_control(warp, now);
  }
  warp_sync();
  worked = warp_broadcast(worked);
  worked |= secondary_compute(block, warp);
  return worked;
}

DRAVO_DEVICE unsigned primary_pass(unsigned block, unsigned w, std::uint64_t now) {
  const unsigned warp = block * kPrimaryWarpsPerBlock + w;
  const unsigned stride = dv_grid_dim() * kPrimaryWarpsPerBlock;
  unsigned worked = 0;
  DV_FOR_EACH_LANE(l) {
    if (l != 0) continue;
    beat_heart(&control_page()->primary_heartbeats[warp], primary_runs[warp], now);
    for (std::uint32_t i = warp; i < reap_count; i += stride) {
      const std::uint32_t record = reap_list[i];
      worked |= member_reap(record) != 0;
    }
  }
  return warp_broadcast(worked);
}

}  // namespace

// Primary grid: 12 warps a block, each reaping its share of the member queues.
DRAVO_GLOBAL void gpu_nvme_main(std::uint32_t queues_per_drive) {
  (void)queues_per_drive;  // taken by gpu_config_queues
  DvBackoff backoff;
  while (!grid_must_leave(dv_block_idx(), 0)) {
    const std::uint64_t now = device_now_ns();
    unsigned worked = 0;
    DV_FOR_EACH_WARP(w) { worked |= primary_pass(dv_block_idx(), w, now); }
    if (worked) backoff.reset();
    else backoff.pause();
  }
}

// Secondary grid: 32 warps a block, each running the commands of its CPU queues.
DRAVO_GLOBAL void gpu_k2(std::uint32_t cpu_queues) {
  (void)cpu_queues;  // taken by gpu_attach_ipc
  DvBackoff backoff;
  while (!grid_must_leave(dv_block_idx(), 0)) {
    const std::uint64_t now = device_now_ns();
    unsigned worked = 0;
    DV_FOR_EACH_WARP(w) { worked |= secondary_pass(dv_block_idx(), w, now); }
    if (worked) backoff.reset();
    else backoff.pause();
  }
}

DV_MODULE(gpu_queue, gpu_module_image());
DV_KERNEL(gpu_queue, gpu_nvme_main);
DV_KERNEL(gpu_queue, gpu_k2);
#define DRAVO_REGISTER_GLOBAL(type, name, extent) DV_GLOBAL(gpu_queue, name);
DRAVO_GPU_QUEUE_GLOBALS(DRAVO_REGISTER_GLOBAL)
#undef DRAVO_REGISTER_GLOBAL
