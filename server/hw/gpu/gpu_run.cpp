#include "server/hw/gpu/gpu_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/cuda_runtime.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/gpu/abi/launch_shape.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/gpu/gpu_kernel_smem.h"
#include "server/hw/gpu/gpu_printf.h"
#include "server/hw/gpu/gpu_stream.h"
#include "server/hw/gpu/gpu_watchdog.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include <cerrno>

using namespace plat;

namespace {

constexpr auto kWatchTick = std::chrono::milliseconds(500);

std::int64_t current_second() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The control page as a launch finds it: every warp stamped as not yet
// answered, flags and DMA error counts cleared.
void prepare_control_page(IPCPage& page, unsigned blocks) {
  const std::int64_t now = current_second();
  for (unsigned i = 0; i < blocks * kPrimaryWarpsPerBlock; ++i)
    ipc_store(page.primary_heartbeats[i], static_cast<std::int32_t>(now));
  for (std::int32_t& heartbeat : page.secondary_heartbeats)
    ipc_store(heartbeat, static_cast<std::int32_t>(now));
  for (unsigned i = 0; i < blocks; ++i) ipc_store(page.primary_block_flags[i], std::uint8_t{0});
  for (std::uint8_t& flag : page.secondary_warp_flags) ipc_store(flag, std::uint8_t{0});
  ipc_store(page.primary_block_count, blocks);
  for (std::int32_t& count : page.dma_error_counts) ipc_store(count, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Runs the three set-up kernels on stream 1 and waits for them.
cudaError_t run_setup_kernels(cudaStream_t stream, const DmaBuffer& ipc_page, unsigned cpu_queues,
                              unsigned queues_per_drive, unsigned primary_blocks) {
  auto* page = reinterpret_cast<IPCPage*>(ipc_page.device);
  void* attach_args[] = {&page, &cpu_queues};
  void* config_args[] = {&queues_per_drive, &primary_blocks};
  cudaLaunchKernel(gpu_attach_ipc, dim3(kSetupBlocks), dim3(kSetupThreads), attach_args, 0, stream);
  cudaLaunchKernel(gpu_config_queues, dim3(1), dim3(1), config_args, 0, stream);
  cudaLaunchKernel(gpu_prepare_run, dim3(kSetupBlocks), dim3(kSetupThreads), nullptr, 0, stream);
  const cudaError_t synchronised = cudaStreamSynchronize(stream);
  const cudaError_t launched = cudaGetLastError();
  return launched != cudaSuccess ? launched : synchronised;
}

// Streams 1 and 2 and the printf buffer of one cycle, released when the cycle ends.
struct LaunchResources {
  ~LaunchResources() {
    if (printf_ready) gpu_printf_free();
  }
  cudaStream_t primary() const { return stream1->get(); }
  cudaStream_t secondary() const { return stream2->get(); }

  std::optional<GpuStream> stream1;
  std::optional<GpuStream> stream2;
  bool printf_ready = false;
};

// Makes grids that a failed launch may have left running leave, and waits for
// them: the kernels leave when the versions differ, so the running version is
// moved aside until they are gone.
void stop_launched_grids(IPCPage& page, const LaunchResources& res) {
  const std::uint64_t running = ipc_load(page.running_version);
  ipc_store(page.running_version, ~ipc_load(page.wanted_version));
  cudaStreamSynchronize(res.primary());
  cudaStreamSynchronize(res.secondary());
  ipc_store(page.running_version, running);
}

struct LaunchArgs {
  const DmaBuffer& ipc_page;
  unsigned cpu_queues;
  unsigned queues_per_drive;
  const std::set<int>& queue_pair_indices;
  bool idle_allowed;
  bool keep_awake;
};

// A CUDA step of the launch that failed: logs it and ends the cycle with -EIO.
bool cuda_step_failed(cudaError_t result, const char* what, int& rc) {
  if (result == cudaSuccess) return false;
  if (what != nullptr) spdlog::error("{} Error: {}", what, cudaGetErrorString(result));
  rc = -EIO;
  return true;
}

// Launch steps 1 to 10: true with both grids running; false when the cycle
// ends, with `rc` its result (0, or a negative code after logging the cause).
bool launch(const GPUDevice& gpu, DMASpace& dma, IPCPage& page, const LaunchArgs& args, LaunchResources& res, int& rc) {
  rc = 0;
  if (args.cpu_queues > kMaxCpuQueues) {
    spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", args.cpu_queues, kMaxCpuQueues);
    rc = -EINVAL;
    return false;
  }
  if (update_nvme_qps(args.queue_pair_indices) != 0) {
    spdlog::error("Failed to update nvme qps");
    rc = -EIO;
    return false;
  }
  if (!ipc_any_dg_active(page)) {
    spdlog::info("No active DGs");
    return false;
  }
  if (args.idle_allowed && ipc_load(page.pending_work) == 0 && !args.keep_awake) {
    spdlog::info("gpu idle");
    return false;
  }
  const auto primary_blocks = static_cast<unsigned>(gpu.primary_block_count());
  prepare_control_page(page, primary_blocks);
  if (res.stream1.emplace().create_result() != cudaSuccess) {
    spdlog::error("Failed to create stream 1");
    rc = -EIO;
    return false;
  }
  if (res.stream2.emplace().create_result() != cudaSuccess) {
    spdlog::error("Failed to create stream 2");
    rc = -EIO;
    return false;
  }
  if (cuda_step_failed(gpu_printf_init(), nullptr, rc)) return false;  // logged by the init
  res.printf_ready = true;
  if (cuda_step_failed(run_setup_kernels(res.primary(), args.ipc_page, args.cpu_queues, args.queues_per_drive,
                                         primary_blocks),
                       "Launch set-up kernels", rc))
    return false;
  if (Bar1DmaPools* bar1 = dma.bar1_pools()) notify_gpu_clock(dma.gpu(), bar1, true);
  cudaError_t smem = gpu_set_kernel_smem(gpu_nvme_main, kPrimarySharedBytes, "primary grid");
  if (smem == cudaSuccess) smem = gpu_set_kernel_smem(gpu_k2, kSecondarySharedBytes, "secondary grid");
  if (cuda_step_failed(smem, "Set grid attribute", rc)) return false;
  unsigned queues_per_drive = args.queues_per_drive;
  unsigned cpu_queues = args.cpu_queues;
  void* primary_args[] = {&queues_per_drive};
  void* secondary_args[] = {&cpu_queues};
  cudaLaunchKernel(gpu_nvme_main, dim3(primary_blocks),
                   dim3(kPrimaryThreads), primary_args, kPrimarySharedBytes, res.primary());
  if (cuda_step_failed(cudaGetLastError(), "Launch primary grid", rc)) {
    stop_launched_grids(page, res);
    return false;
  }
  cudaLaunchKernel(gpu_k2, dim3(kSecondaryBlocks), dim3(kSecondaryThreads), secondary_args,
                   kSecondarySharedBytes, res.secondary());
  if (cuda_step_failed(cudaGetLastError(), "Launch secondary grid", rc)) {
    stop_launched_grids(page, res);
    return false;
  }
  return true;
}

void throttle_if_hot(GPUDevice& gpu, DMASpace& dma) {
  const unsigned target = gpu.thermal_target_mhz();
  const unsigned lowered = thermal_target_after(gpu_get_sm_clock(gpu), target);
  if (lowered == target) return;
  gpu.set_thermal_target_mhz(lowered);
  gpu_set_locked_clock(gpu, lowered);
  if (Bar1DmaPools* bar1 = dma.bar1_pools()) notify_gpu_clock(gpu, bar1, true);
  spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", lowered);
}

void report_dma_errors(const IPCPage& page) {
  for (int slot = 0; slot < kIpcDriveInstances; ++slot) {
    const std::int32_t errors = ipc_load(page.dma_error_counts[slot]);
    if (errors != 0) spdlog::error("PDInst[{}] have {} DMA errors", slot, errors);
  }
}

// Watches the running kernels until the versions differ or they are halted.
void watch(GPUDevice& gpu, DMASpace& dma, std::unique_lock<std::mutex>& lock,
           std::condition_variable& wake, IPCPage& page) {
  const unsigned primary_blocks = ipc_load(page.primary_block_count);
  while (!ipc_halted(page)) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchTick;
    if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      gpu_check_heartbeats(page, current_second(), primary_blocks);
      throttle_if_hot(gpu, dma);
      report_dma_errors(page);
    }
    if (ipc_versions_differ(page)) return;
  }
}

// Stays off the launch path while the kernels are halted, leaving their streams,
// the printf buffer and the mappings readable; every wake is answered so that a
// kick returns. Only a cleared flag (never, in the service) lets it go on.
void park_while_halted(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::condition_variable& relaunched, const IPCPage& page) {
  while (ipc_halted(page)) {
    relaunched.notify_all();
    wake.wait(lock);
  }
}

}  // namespace

int gpu_run(GPUDevice& gpu, DMASpace& dma, std::unique_lock<std::mutex>& lock,
            std::condition_variable& wake, std::condition_variable& relaunched,
            const DmaBuffer& ipc_page, unsigned cpu_queues, unsigned queues_per_drive,
            const std::set<int>& queue_pair_indices, bool idle_allowed, bool keep_awake) {
  IPCPage& page = *static_cast<IPCPage*>(ipc_page.host);
  // A failure handled in an earlier cycle must not read as this cycle's.
  cudaGetLastError();
  LaunchResources res;
  int rc = 0;
  const bool running =
      launch(gpu, dma, page,
             {ipc_page, cpu_queues, queues_per_drive, queue_pair_indices, idle_allowed, keep_awake},
             res, rc);
  relaunched.notify_all();
  if (!running) return rc;
  cudaStreamQuery(res.primary());
  cudaStreamQuery(res.secondary());

  if (!ipc_versions_differ(page)) watch(gpu, dma, lock, wake, page);
  ipc_store(page.progress_dg, std::int16_t{-1});
  park_while_halted(lock, wake, relaunched, page);
  cudaStreamSynchronize(res.primary());
  cudaStreamSynchronize(res.secondary());
  cuda_step_failed(cudaDeviceSynchronize(), "GPU synchronisation", rc);
  return rc;
}
