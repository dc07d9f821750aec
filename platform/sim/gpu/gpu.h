// The simulated machine's GPU: what the CUDA runtime, CUDA driver API and NVML calls of
// platform/ answer from, and the knobs in-process tests turn. One per process, built from the
// machine file's `gpu:` section (gpu_facts.h) at first use:
//
//   sim::gpu().fail_call("nvmlDeviceSetGpuLockedClocks", 1, plat::NVML_ERROR_NO_PERMISSION);
//   sim::gpu().set_thermal_limit_mhz(1720);
//
// Thread-safe. The state a call changes (flags, limits, clocks, driver model, kernel attributes)
// lives for the process; nothing of it is kept under the machine's root folder, so a restarted
// server finds the GPU as the machine file describes it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <map>
#include <string_view>

#include "platform/annotated_mutex.h"
#include "platform/nvml.h"
#include "platform/sim/gpu/device_memory.h"
#include "platform/sim/gpu/gpu_call_faults.h"
#include "platform/sim/gpu/gpu_facts.h"
#include "platform/sim/gpu/gpu_streams.h"

namespace sim {

struct KernelAttributes {
  int max_dynamic_shared;
  int carveout = -1;  // percent of the unified cache preferred as shared memory; -1 none
};

// The GPU's settings as the platform calls leave them.
struct GpuState {
  GpuFacts facts;
  bool runtime_started = false;  // a runtime call has run: the driver API is initialised
  unsigned device_flags = 0;
  std::size_t stack_size = 0;
  int primary_context_refs = 0;
  bool nvml_started = false;
  plat::nvmlComputeMode_t compute_mode = plat::NVML_COMPUTEMODE_DEFAULT;
  unsigned locked_min_mhz = 0;  // 0 while the clocks are not locked
  unsigned locked_max_mhz = 0;
  unsigned thermal_limit_mhz = 0;
  plat::nvmlDriverModel_t pending_driver_model = plat::NVML_DRIVER_WDDM;
  std::map<const void*, KernelAttributes> kernel_attributes;  // by host entry point

  explicit GpuState(const GpuFacts& f);
  // The SM clock now: the locked clock, else the free-running one, held under the thermal limit.
  unsigned sm_clock_mhz() const;
  KernelAttributes& attributes_of(const void* kernel);
};

class Gpu {
 public:
  Gpu();
  Gpu(const Gpu&) = delete;
  Gpu& operator=(const Gpu&) = delete;
  // Waits a little for running kernels. Kernels still running then can neither be stopped nor
  // outlived (they use memory that goes with the process), so the process ends with code 70.
  ~Gpu();

  // Knobs.
  // A fresh GPU with the facts of `gpu_section` (an undefined node: no GPU), every setting,
  // allocation, registration, stream and knob gone. 0, -22 for a malformed section, -16 when
  // kernels are still running.
  int reset(const YAML::Node& gpu_section);
  // The named platform call fails on its nth use from now on with `code` (gpu_call_faults.h).
  int fail_call(std::string_view call, unsigned nth_use, int code);
  // The hottest the GPU may run: the SM clock stays at or below it. 0 lifts the limit.
  void set_thermal_limit_mhz(unsigned mhz);
  // An error inside the running kernels: they see `code` through the device model's injected
  // fault and take their error path (for the GPU module: its error word in the control page).
  void inject_kernel_fault(int code);

  // For the platform calls.
  int use_call(std::string_view call) { return faults_.use(call); }
  template <class F>
  auto locked(F&& f) {
    AnnotatedLock lock(mutex_);
    return f(state_);
  }
  DeviceMemory& memory() { return memory_; }
  GpuStreams& streams() { return streams_; }

 private:
  AnnotatedMutex mutex_;
  GpuState state_ DRAVO_GUARDED_BY(mutex_);
  GpuCallFaults faults_;
  DeviceMemory memory_;  // declared before streams_: running work uses it until they are gone
  GpuStreams streams_;
};

// The process's GPU.
Gpu& gpu();

}  // namespace sim
