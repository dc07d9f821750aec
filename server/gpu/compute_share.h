// Parity steps shared between the secondary warps. A warp publishes the jobs
// due for their parity step in a pass on its board; it runs them itself, and a
// warp with none of its own takes some from the other end meanwhile, so one
// command's rows are computed on more than one block. Whoever moves a job from
// compute to computing runs it; the owner takes it on once it is computed.
#pragma once

#include <cstdint>

#include "server/gpu/raid_engine.h"

// Jobs a warp with no parity step of its own takes from others in one pass,
// so that the other warps of its block wait little for it.
inline constexpr std::uint32_t kHelpJobs = 8;

// Lane 0's read of a word that steers the warp, in every lane.
DRAVO_DEVICE inline std::uint32_t warp_load(const std::uint32_t* p) {
  std::uint32_t v = 0;
  DV_FOR_EACH_LANE(l) {
    if (l == 0) v = dv_load_volatile(p);
  }
  return warp_broadcast(v);
}

// Runs job j's parity step on every lane if this warp claims it first.
DRAVO_DEVICE inline bool compute_claimed(std::uint32_t j) {
  ParityJob& job = job_at(j);
  unsigned claimed = 0;
  DV_FOR_EACH_LANE(l) {
    if (l != 0) continue;
    claimed = dv_atomic_cas(&job.state.word, std::uint32_t{kJobCompute}, std::uint32_t{kJobComputing}) == kJobCompute;
    dv_fence_device();
  }
  if (warp_broadcast(claimed) == 0) return false;
  job_compute(job, slot_runs[cmd_at(job.cmd).dg]);
  warp_sync();
  DV_FOR_EACH_LANE(l) {
    if (l != 0) continue;
    dv_fence_device();  // the pages written before the state says so
    job.state = kJobComputed;
  }
  return true;
}

// Lane 0: the board is open to other warps, or closed once its owner ran its part.
DRAVO_DEVICE inline void compute_board_open(unsigned warp, bool open) {
  const std::uint32_t bit = 1u << (warp % 32);
  dv_fence_device();  // the board and its jobs before the bit
  if (open) dv_atomic_or(&compute_open[warp / 32], bit);
  else dv_atomic_and(&compute_open[warp / 32], ~bit);
}

// The owner's part of its published jobs, in list order.
DRAVO_DEVICE inline void compute_own(unsigned warp) {
  const ComputeBoard& board = compute_boards[warp];
  const std::uint32_t count = warp_load(&board.count);
  for (std::uint32_t i = 0; i < count; ++i) compute_claimed(warp_load(&board.jobs[i]));
}

// Up to kHelpJobs parity steps of other warps' open boards, from their ends;
// returns how many this warp ran.
DRAVO_DEVICE inline std::uint32_t compute_help(unsigned warp) {
  std::uint32_t done = 0;
  for (unsigned word = 0; word < kSecondaryWarps / 32 && done < kHelpJobs; ++word) {
    std::uint32_t open = warp_load(&compute_open[word]);
    if (word == warp / 32) open &= ~(1u << (warp % 32));
    for (; open != 0 && done < kHelpJobs; open &= open - 1) {
      const ComputeBoard& board = compute_boards[word * 32 + lowest_zero_bit(~open)];
      std::uint32_t i = warp_load(&board.count);
      if (i > kComputeBatch) i = kComputeBatch;
      while (i-- > 0 && done < kHelpJobs) {
        if (compute_claimed(warp_load(&board.jobs[i]))) ++done;
      }
    }
  }
  return done;
}
