/*
 * Builds the process's one GPU from the machine file on first use, and resets or tears it down
 * only after waiting for running kernels. Settings sit in one state object under a mutex, while
 * streams, memory and call faults are separate members with their own calls.
 */
#include "platform/sim/gpu/gpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/machine_file.h"
#include <cerrno>

namespace sim {
namespace {

constexpr int kExitMachineFault = 70;
constexpr auto kResetWait = std::chrono::milliseconds(5000);
constexpr auto kExitWait = std::chrono::milliseconds(2000);

GpuFacts machine_gpu_facts() {
  GpuFacts facts;
  std::string error;
  if (parse_gpu_facts(machine_file()["gpu"], facts, error) != 0) {
    const std::string source(machine_file_source());
    std::fprintf(stderr, "simulated machine: %s: %s\n", source.c_str(), error.c_str());
    std::exit(kExitMachineFault);
  }
  return facts;
}

}  // namespace

GpuState::GpuState(const GpuFacts& f)
    : facts(f),
      stack_size(f.stack_size),
      thermal_limit_mhz(f.thermal_limit_mhz),
      pending_driver_model(f.driver_model) {}

unsigned GpuState::sm_clock_mhz() const {
  // A clock locked at 1900 under a limit of 1720 gives 1720; one locked at 1500 stays 1500. Zero
  // means no lock or no limit.
  const unsigned clock = locked_max_mhz != 0 ? locked_max_mhz : facts.sm_clock_mhz;
  return thermal_limit_mhz != 0 ? std::min(clock, thermal_limit_mhz) : clock;
}

KernelAttributes& GpuState::attributes_of(const void* kernel) {
  // An entry already there is returned unchanged. The reference points into the state, so it must
  // be used under the GPU's lock.
  return kernel_attributes.try_emplace(kernel, KernelAttributes{facts.shared_memory_per_block})
      .first->second;
}

Gpu::Gpu() : state_(machine_gpu_facts()) {}

Gpu::~Gpu() {
  if (streams_.synchronize(kExitWait)) return;
  std::fprintf(stderr, "simulated GPU: kernels still running at process exit\n");
  // _Exit skips the members' destructors, so memory is not unmapped under a kernel still running.
  std::_Exit(kExitMachineFault);
}

int Gpu::reset(const YAML::Node& gpu_section) {
  GpuFacts facts;
  std::string error;
  // Parsing into a local first leaves the GPU untouched when the section is malformed.
  if (parse_gpu_facts(gpu_section, facts, error) != 0) {
    std::fprintf(stderr, "simulated GPU: %s\n", error.c_str());
    return -EINVAL;
  }
  // Running kernels use device memory, so they must finish before it is cleared; on a timeout
  // nothing has been changed yet.
  if (!streams_.synchronize(kResetWait)) return -EBUSY;
  streams_.clear();
  memory_.clear();
  faults_.clear();
  emu::set_injected_fault(0);
  std::lock_guard lock(mutex_);
  state_ = GpuState(facts);
  return 0;
}

int Gpu::fail_call(std::string_view call, unsigned nth_use, int code) {
  return faults_.arm(call, nth_use, code);
}

void Gpu::set_thermal_limit_mhz(unsigned mhz) {
  std::lock_guard lock(mutex_);
  state_.thermal_limit_mhz = mhz;
}

void Gpu::inject_kernel_fault(int code) { emu::set_injected_fault(code); }

Gpu& gpu() {
  static Gpu the_gpu;
  return the_gpu;
}

}  // namespace sim
