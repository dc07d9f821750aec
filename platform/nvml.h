// The NVML calls the system makes.
//
// Our own declarations with NVML's names and numeric values (return codes, compute modes, clock
// types, driver models). Every call but nvmlInit and nvmlErrorString needs nvmlInit first and
// fails with NVML_ERROR_UNINITIALIZED before it.
//
//   plat::nvmlDevice_t dev;
//   if (plat::nvmlDeviceGetHandleByUUID("GPU-...", &dev) == plat::NVML_SUCCESS) ...
#pragma once

namespace plat {

enum nvmlReturn_t : int {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NO_PERMISSION = 4,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_GPU_IS_LOST = 15,
  NVML_ERROR_UNKNOWN = 999,
};

struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;

enum nvmlComputeMode_t : int {
  NVML_COMPUTEMODE_DEFAULT = 0,
  NVML_COMPUTEMODE_PROHIBITED = 2,
  NVML_COMPUTEMODE_EXCLUSIVE_PROCESS = 3,
};

enum nvmlClockType_t : int {
  NVML_CLOCK_SM = 1,
};

enum nvmlDriverModel_t : int {
  NVML_DRIVER_WDDM = 0,  // display driver model
  NVML_DRIVER_WDM = 1,   // compute-only (TCC)
  NVML_DRIVER_MCDM = 2,  // compute driver model
};

// nvmlDeviceSetDriverModel
inline constexpr unsigned nvmlFlagDefault = 0x00;
inline constexpr unsigned nvmlFlagForce = 0x01;

nvmlReturn_t nvmlInit();
const char* nvmlErrorString(nvmlReturn_t result);
nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode);
nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz, unsigned max_mhz);
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned* mhz);
// The current model, and the one that takes effect at the next restart of the machine.
nvmlReturn_t nvmlDeviceGetDriverModel_v2(nvmlDevice_t device, nvmlDriverModel_t* current,
                                         nvmlDriverModel_t* pending);
nvmlReturn_t nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model, unsigned flags);

}  // namespace plat
