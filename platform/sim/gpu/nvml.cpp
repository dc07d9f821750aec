// The NVML calls of platform/nvml.h, answered by the simulated GPU.
#include "platform/nvml.h"

#include "platform/sim/gpu/gpu.h"

namespace plat {
namespace {

// One NVML call on the device: its fault knob, NVML not initialised, a handle that is not the
// GPU's, then the call's own answer under the GPU's lock.
template <class F>
nvmlReturn_t answer(const char* call, nvmlDevice_t device, F&& body) {
  sim::Gpu& gpu = sim::gpu();
  // A non-zero code becomes the result at once, before the state is looked at, so a forced failure
  // changes nothing in it.
  if (int code = gpu.use_call(call)) return static_cast<nvmlReturn_t>(code);
  return gpu.locked([&](sim::GpuState& s) {
    if (!s.nvml_started) return NVML_ERROR_UNINITIALIZED;
    // The device handle is the address of the Gpu object itself, the value
    // nvmlDeviceGetHandleByUUID gives out.
    if (device != reinterpret_cast<nvmlDevice_t>(&gpu) || !s.facts.present)
      return NVML_ERROR_INVALID_ARGUMENT;
    // The body runs with the lock held, so its checks and its writes form one step for other
    // threads.
    return body(s);
  });
}

}  // namespace

nvmlReturn_t nvmlInit() {
  sim::Gpu& gpu = sim::gpu();
  // Returning here leaves nvml_started unset, so after a failed first init the device calls keep
  // answering NVML_ERROR_UNINITIALIZED.
  if (int code = gpu.use_call(__func__)) return static_cast<nvmlReturn_t>(code);
  gpu.locked([](sim::GpuState& s) { s.nvml_started = true; });
  return NVML_SUCCESS;
}

// Needs neither the GPU nor nvmlInit, so it can also describe a failed init.
const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS:
      return "Success";
    case NVML_ERROR_UNINITIALIZED:
      return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT:
      return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED:
      return "Not Supported";
    case NVML_ERROR_NO_PERMISSION:
      return "Insufficient Permissions";
    case NVML_ERROR_NOT_FOUND:
      return "Not Found";
    case NVML_ERROR_GPU_IS_LOST:
      return "GPU is lost";
    case NVML_ERROR_UNKNOWN:
      return "Unknown Error";
  }
  // Reached for a value outside the listed ones, which is possible because fault codes are cast
  // from int.
  return "Unknown Error";
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  sim::Gpu& gpu = sim::gpu();
  if (int code = gpu.use_call(__func__)) return static_cast<nvmlReturn_t>(code);
  return gpu.locked([&](sim::GpuState& s) {
    if (!s.nvml_started) return NVML_ERROR_UNINITIALIZED;
    // Tested before the comparison below, since a std::string must not be compared with a null
    // pointer.
    if (uuid == nullptr || device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Exactly the text NVML gives out: a UUID spelled any other way names no GPU.
    if (!s.facts.present || s.facts.uuid_text != uuid) return NVML_ERROR_NOT_FOUND;
    *device = reinterpret_cast<nvmlDevice_t>(&gpu);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
  // __func__ is taken here, outside the lambda, so that the fault knob is looked up under the NVML
  // call's name.
  return answer(__func__, device, [&](sim::GpuState& s) {
    if (mode != NVML_COMPUTEMODE_DEFAULT && mode != NVML_COMPUTEMODE_PROHIBITED &&
        mode != NVML_COMPUTEMODE_EXCLUSIVE_PROCESS)
      return NVML_ERROR_INVALID_ARGUMENT;
    s.compute_mode = mode;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz, unsigned max_mhz) {
  return answer(__func__, device, [&](sim::GpuState& s) {
    // Both ends are inclusive. With a range of 210 to 2100, the pair 210, 2100 is accepted and so
    // is 1695, 1695, which pins the clock; 200, 1695 is refused and leaves an earlier lock in
    // place. The thermal limit plays no part in this check.
    if (min_mhz > max_mhz || min_mhz < s.facts.sm_clock_min_mhz ||
        max_mhz > s.facts.sm_clock_max_mhz)
      return NVML_ERROR_INVALID_ARGUMENT;
    s.locked_min_mhz = min_mhz;
    s.locked_max_mhz = max_mhz;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned* mhz) {
  return answer(__func__, device, [&](sim::GpuState& s) {
    // The SM clock is the one clock type answered here.
    if (mhz == nullptr || type != NVML_CLOCK_SM) return NVML_ERROR_INVALID_ARGUMENT;
    *mhz = s.sm_clock_mhz();
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetDriverModel_v2(nvmlDevice_t device, nvmlDriverModel_t* current,
                                         nvmlDriverModel_t* pending) {
  return answer(__func__, device, [&](sim::GpuState& s) {
    // Both outputs are required. They differ once nvmlDeviceSetDriverModel has asked for another
    // model, as that call leaves facts.driver_model alone.
    if (current == nullptr || pending == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *current = s.facts.driver_model;
    *pending = s.pending_driver_model;
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                      unsigned flags) {
  return answer(__func__, device, [&](sim::GpuState& s) {
    // Clearing the force bit must leave nothing: flags of 0 and nvmlFlagForce pass and are treated
    // alike. NVML_DRIVER_WDM is NVML's name for the TCC model.
    if ((flags & ~nvmlFlagForce) != 0 ||
        (model != NVML_DRIVER_WDDM && model != NVML_DRIVER_WDM && model != NVML_DRIVER_MCDM))
      return NVML_ERROR_INVALID_ARGUMENT;
    // MCDM is a valid model, so an operating system without it gives "not supported" rather than
    // "invalid argument".
    if (model == NVML_DRIVER_MCDM && !s.facts.os_supports_mcdm) return NVML_ERROR_NOT_SUPPORTED;
    // The model changes when the machine restarts; until then it is pending.
    s.pending_driver_model = model;
    return NVML_SUCCESS;
  });
}

}  // namespace plat
