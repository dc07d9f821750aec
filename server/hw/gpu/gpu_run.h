// gpu_run: one launch cycle of the GPU thread.
//
// It copies the prepared queue pairs to the GPU, launches the set-up kernels
// and the two persistent grids, broadcasts `relaunched` so that a waiting kick
// returns, and then watches the kernels every 500 ms (heartbeats, thermal
// throttle, per-drive DMA errors) until the wanted version changes (a kick
// signals `wake`), or the stop flag or GPU error flag in the control page is
// set. Every way out before the grids run broadcasts `relaunched` too.
//
// Called by the GPU thread with `lock` holding the GPU mutex; the lock is
// released only while waiting on `wake`. After a stop request or a GPU error
// the kernels' streams, the printf buffer and every mapping are left as they
// are for the diagnostic report, and gpu_run stays parked on `wake` while
// either flag is set, answering each wake with `relaunched` so that kicks do
// not hang; it neither returns to the launch path nor waits for the kernels.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "server/hw/dma/dma_buffer.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/gpu/gpu_device.h"

inline constexpr unsigned kMaxCpuQueues = 128;

// 0, or -EIO for a failed CUDA step of the launch or the final synchronisation
// and another negative code for a failed host step, each logged where it failed.
int gpu_run(GPUDevice& gpu, DMASpace& dma, std::unique_lock<std::mutex>& lock,
            std::condition_variable& wake, std::condition_variable& relaunched,
            const DmaBuffer& ipc_page, unsigned cpu_queues, unsigned queues_per_drive,
            const std::set<int>& queue_pair_indices, bool idle_allowed, bool keep_awake);
