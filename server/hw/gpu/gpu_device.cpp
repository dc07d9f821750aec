/*
 * Prepares one CUDA device for the server and manages the physical ranges mapped into it. Creation
 * selects the device, retains its primary context, then checks or configures everything the
 * kernels rely on; a failure after the retain gives the context back. Mapping goes through the
 * driver first and CUDA second, and is undone in reverse. Live ranges and those waiting for
 * release sit in two tables under one mutex, so a queued range can be taken back into use before
 * the flush. The remaining functions set clocks and the Windows driver model through NVML.
 */
#include "server/hw/gpu/gpu_device.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/cuda_driver.h"
#include "platform/nvml.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/dma/bar1_hooks.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/sys/os_version.h"
#include <cerrno>

using namespace plat;

namespace {

constexpr int kMinSharedMemoryPerBlock = 49152;
constexpr std::size_t kMinStackSize = 4096;
// Drivers up to this version lose pages released behind a BAR1 mapping.
constexpr int kLastDriverWithPageReleaseBug = 11039;

const void* as_ptr(std::uint64_t address) { return reinterpret_cast<const void*>(address); }

// NVML and CUDA may number the same GPUs differently, so the device is found by its UUID text and
// never by the CUDA index.
nvmlReturn_t nvml_handle(const std::string& uuid_text, nvmlDevice_t& handle) {
  return nvmlDeviceGetHandleByUUID(uuid_text.c_str(), &handle);
}

// The clock calls' lookup: false after logging.
bool nvml_handle_of(const GPUDevice& gpu, nvmlDevice_t& handle) {
  nvmlReturn_t rc = nvml_handle(gpu.uuid_text(), handle);
  if (rc != NVML_SUCCESS) spdlog::error("Failed to get NVML Device {}", nvmlErrorString(rc));
  return rc == NVML_SUCCESS;
}

// The list is exact, not a minimum: major version 9 is refused although 8 and 12 pass.
bool compute_capability_supported(int major) {
  return major == 6 || major == 7 || major == 8 || major == 12;
}

// Exclusive-process compute mode (not fatal) and the locked clock (fatal).
bool configure_nvml(const std::string& uuid_text) {
  nvmlDevice_t handle = nullptr;
  if (nvml_handle(uuid_text, handle) != NVML_SUCCESS) {
    spdlog::error("Failed to get NVML Device");
    return false;
  }
  if (nvmlReturn_t rc = nvmlDeviceSetComputeMode(handle, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
      rc != NVML_SUCCESS)
    spdlog::info("Failed to set Exclusive Process Compute Mode, rc= {}", static_cast<int>(rc));
  // Equal minimum and maximum pin the clock to one value.
  if (nvmlDeviceSetGpuLockedClocks(handle, kGpuLockedClockMhz, kGpuLockedClockMhz) !=
      NVML_SUCCESS) {
    spdlog::error("Failed to set GPU Clock");
    return false;
  }
  return true;
}

// True when the driver can hand GPU memory to other devices through BAR1 and
// the platform gives the BAR1 window; base and size stay 0 otherwise.
bool probe_bar1(int cuda_device, std::uint64_t& base, std::uint64_t& size) {
  // Needs the device to be current on this thread, as the trial allocation below is made in the
  // current context. A false result is not an error for the caller: creation continues without
  // BAR1 support.
  int version = 0;
  if (cudaError_t rc = cudaDriverGetVersion(&version); rc != cudaSuccess) {
    spdlog::warn("Failed to get driver version: {}", static_cast<int>(rc));
    return false;
  }
  if (version <= kLastDriverWithPageReleaseBug) {
    spdlog::info("Driver have page release bug: {}", version);
    return false;
  }
  // Whether P2P tokens are available can only be asked about an existing allocation, so a small
  // one is made for the question and freed as soon as the answer is known.
  CUdeviceptr probe = 0;
  if (CUresult rc = cuMemAlloc_v2(&probe, 1024); rc != CUDA_SUCCESS) {
    spdlog::warn("Failed to allocate device memory: {}", static_cast<int>(rc));
    return false;
  }
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  const bool supported =
      cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe) == CUDA_SUCCESS;
  cuMemFree_v2(probe);
  spdlog::info("GPU BAR1 support: {}", supported);
  if (!supported) return false;
  if (bar1_get_window(cuda_device, base, size) != 0) {
    spdlog::warn("Failed to setup bar1 support, disable bar1 support");
    // The call may have written one of the two before failing; both are reset so that an
    // unsupported window reads as 0.
    base = size = 0;
    return false;
  }
  return true;
}

bool ensure_stack_size() {
  std::size_t stack = 0;
  if (cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) {
    spdlog::error("Unable to get Stack Size");
    return false;
  }
  // The limit is only ever raised. A device already at 4096 bytes or more keeps its setting.
  if (stack < kMinStackSize &&
      cudaDeviceSetLimit(cudaLimitStackSize, kMinStackSize) != cudaSuccess) {
    spdlog::error("Unable to set Stack Size");
    return false;
  }
  return true;
}

bool check_shared_memory(int cuda_device) {
  int per_block = 0;
  int optin = 0;
  if (cudaDeviceGetAttribute(&per_block, cudaDevAttrMaxSharedMemoryPerBlock, cuda_device) !=
      cudaSuccess) {
    spdlog::error("Failed to get MaxSharedMemoryPerBlock attribute");
    return false;
  }
  if (cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, cuda_device) !=
      cudaSuccess) {
    spdlog::error("Failed to get MaxSharedMemoryPerBlockOptin attribute");
    return false;
  }
  spdlog::info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", per_block, optin);
  // Both the normal and the opt-in limit must reach the minimum, so a device that offers enough
  // only by opt-in is refused.
  if (per_block < kMinSharedMemoryPerBlock || optin < kMinSharedMemoryPerBlock) {
    spdlog::error("Not enough shared memory");
    return false;
  }
  return true;
}

// The address belongs to the device current on the calling thread, so the right one must be
// selected first. It is kept as an integer for the later event copies.
template <class T>
bool symbol_address(const T& symbol, const char* name, std::uint64_t& address) {
  void* device = nullptr;
  if (cudaError_t rc = cudaGetSymbolAddress(&device, symbol); rc != cudaSuccess) {
    spdlog::error("Unable to get symbol address of {}, {}", name, cudaGetErrorString(rc));
    return false;
  }
  address = reinterpret_cast<std::uint64_t>(device);
  return true;
}

// The registration steps of map_host: the device address, or nullopt after logging.
std::optional<void*> register_host_range(void* host, std::uint64_t length, bool ram) {
  // Portable makes the registration count for every CUDA context, and mapped gives it a device
  // address. A range that is not RAM, such as device registers, also needs the I/O memory flag.
  const unsigned flags =
      cudaHostRegisterPortable | cudaHostRegisterMapped | (ram ? 0u : cudaHostRegisterIoMemory);
  if (cudaError_t rc = cudaHostRegister(host, length, flags); rc != cudaSuccess) {
    spdlog::error("Can not register host address: {:p}, rc = {}", host, static_cast<int>(rc));
    return std::nullopt;
  }
  void* device = nullptr;
  if (cudaError_t rc = cudaHostGetDevicePointer(&device, host, 0); rc != cudaSuccess) {
    // Undone here so that the caller, on nullopt, has only the driver's mapping left to take back.
    cudaHostUnregister(host);
    spdlog::error("Failed to get device pointer for: {:p}, rc = {}", host, static_cast<int>(rc));
    return std::nullopt;
  }
  return device;
}

}  // namespace

// Gives the form NVML expects: "GPU-", then 32 hex digits grouped 8-4-4-4-12, 40 characters in
// all. The cast to unsigned matters because a byte such as 0xab is negative as a signed char and
// would print with a minus sign.
std::string gpu_uuid_text(const cudaUUID_t& uuid) {
  std::string text = "GPU-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", static_cast<unsigned char>(uuid.bytes[i]));
  }
  return text;
}

// Returns null after logging on any failure. The order matters: the device is current before the
// context is retained, and the NVML, BAR1, stack and symbol steps all follow the retain. On
// success the new object takes over the retained context, which its destructor releases.
std::shared_ptr<GPUDevice> GPUDevice::create(DravoHandlePtr driver, int cuda_device) {
  if (cudaSetDevice(cuda_device) != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  if (cudaError_t rc = cudaSetDeviceFlags(cudaDeviceMapHost); rc != cudaSuccess) {
    spdlog::error("Failed to set device flag: {}", static_cast<int>(rc));
    return nullptr;
  }
  if (cudaSetDevice(cuda_device) != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device");
    return nullptr;
  }
  CUdevice cu_device = 0;
  if (cuDeviceGet(&cu_device, cuda_device) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return nullptr;
  }
  CUcontext context = nullptr;
  if (cuDevicePrimaryCtxRetain(&context, cu_device) != CUDA_SUCCESS) {
    spdlog::error("Failed to retain primary context");
    return nullptr;
  }
  // Every exit between the retain and the construction of the object must go through this, or the
  // context reference would be lost.
  auto fail = [&]() -> std::shared_ptr<GPUDevice> {
    cuDevicePrimaryCtxRelease_v2(cu_device);
    return nullptr;
  };

  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties_v2(&prop, cuda_device) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return fail();
  }
  Facts facts;
  facts.pci_domain = prop.pciDomainID;
  facts.pci_bus = prop.pciBusID;
  facts.pci_device = prop.pciDeviceID;
  facts.cuda_device = cuda_device;
  const std::string pci_text =
      fmt::format("{:04x}:{:02x}:{:02x}.0", prop.pciDomainID, prop.pciBusID, prop.pciDeviceID);
  facts.uuid_text = gpu_uuid_text(prop.uuid);
  if (!configure_nvml(facts.uuid_text)) return fail();
  // Unlike the steps around it, the result is only recorded: the device is usable without BAR1.
  facts.bar1_supported = probe_bar1(cuda_device, facts.bar1_base, facts.bar1_size);

  facts.sm_count = prop.multiProcessorCount;
  facts.cc_major = prop.major;
  if (!compute_capability_supported(prop.major)) {
    spdlog::error("Unsupported compute capability: {}.{}", prop.major, prop.minor);
    return fail();
  }
  // Checked before any kernel is started, since the kernels need a fixed minimum of
  // multiprocessors.
  if (prop.multiProcessorCount < kMinMultiprocessors) {
    spdlog::error("Too few streaming multiprocessors: {}, the kernels need {}",
                  prop.multiProcessorCount, kMinMultiprocessors);
    return fail();
  }
  if (!ensure_stack_size()) return fail();
  if (!symbol_address(cc_event_nr, "cc_event_nr", facts.cc_event_nr_address) ||
      !symbol_address(cc_event_list, "cc_event_list", facts.cc_event_list_address))
    return fail();
  if (!check_shared_memory(cuda_device)) return fail();

  spdlog::info("GPU PCI Device: {}", pci_text);
  return std::shared_ptr<GPUDevice>(new GPUDevice(std::move(driver), std::move(facts)));
}

// The event buffer gets its full size here and is reused by each fetch, so pointers to it hold as
// long as the device object lives.
GPUDevice::GPUDevice(DravoHandlePtr driver, Facts facts)
    : pci_domain_(facts.pci_domain),
      pci_bus_(facts.pci_bus),
      pci_device_(facts.pci_device),
      cuda_device_(facts.cuda_device),
      sm_count_(facts.sm_count),
      cc_major_(facts.cc_major),
      bar1_base_(facts.bar1_base),
      bar1_size_(facts.bar1_size),
      bar1_supported_(facts.bar1_supported),
      driver_(std::move(driver)),
      uuid_text_(std::move(facts.uuid_text)),
      cc_event_nr_address_(facts.cc_event_nr_address),
      cc_event_list_address_(facts.cc_event_list_address),
      cc_event_buffer_(kCcEventCapacity, 0) {}

GPUDevice::~GPUDevice() {
  // Ranges queued for unmapping are given back first, so the warning below is kept for those
  // nobody asked to release. The call takes mapping_mutex_ itself and therefore stands outside the
  // locked block.
  flush_unmaps();
  {
    AnnotatedLock lock(mapping_mutex_);
    // Whoever mapped these did not give them back; the driver must not keep them.
    for (const auto& [phys, mapping] : mapped_) {
      spdlog::warn("GPUDevice: {:p}~{} still mapped at release", as_ptr(phys), mapping.length);
      release(phys, mapping);
    }
    mapped_.clear();
  }
  // The context goes last because unregistering host memory above still needs CUDA to be working.
  CUdevice cu_device = 0;
  if (cuDeviceGet(&cu_device, cuda_device_) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return;
  }
  spdlog::debug("GPUDevice releasing primary ctx");
  cuDevicePrimaryCtxRelease_v2(cu_device);
}

int GPUDevice::primary_block_count() const {
  return primary_block_count_for(sm_count_);
}

// The current device is a per-thread setting in CUDA, so each thread has to call this before its
// own CUDA work.
int GPUDevice::select() const {
  if (cudaError_t rc = cudaSetDevice(cuda_device_); rc != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device: {}", static_cast<int>(rc));
    return -EIO;
  }
  return 0;
}

// Returns the existing mapping when the same start address and length are asked for again, and an
// empty buffer on failure. Mappings are not counted: after two calls for one range, a single unmap
// ends it for both users. The ram flag matters only the first time, when the range is registered.
// The mutex is held throughout, so two threads cannot map one range twice.
DmaBuffer GPUDevice::map_host(std::uint64_t phys, std::uint64_t length, bool ram) {
  AnnotatedLock lock(mapping_mutex_);
  if (auto it = mapped_.find(phys); it != mapped_.end()) {
    const Mapping& known = it->second;
    if (known.length != length) {
      spdlog::error("GPUDevice: {:p}~{} already mapped with different len {}", as_ptr(phys), length,
                    known.length);
      return {};
    }
    spdlog::debug("GPUDevice: {:p}~{} already mapped", as_ptr(phys), length);
    // Takes a waiting range back into use. Without this, mapping a range, queueing its unmap and
    // mapping it again would return addresses that the next flush releases.
    unmap_queue_.erase(phys);
    return {known.host, known.device, phys};
  }
  void* host = ioctl_mem_map(*driver_, phys, length);
  if (host == nullptr) {
    spdlog::error("GPUDevice: failed to mmap {:p}", as_ptr(phys));
    return {};
  }
  const std::optional<void*> device = register_host_range(host, length, ram);
  // Tests whether registration succeeded, not whether the device address is null.
  if (!device) {
    spdlog::error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}", host,
                  as_ptr(phys), length);
    ioctl_mem_unmap(*driver_, phys, host, length);
    return {};
  }
  const auto device_address = reinterpret_cast<std::uint64_t>(*device);
  // Recorded only after both steps have succeeded, so each entry in the table can be fully
  // released.
  mapped_[phys] = {host, device_address, length};
  return {host, device_address, phys};
}

// CUDA must let go of the host range before the driver removes the address behind it. The tables
// are not touched: callers hold mapping_mutex_ and drop the entries themselves.
void GPUDevice::release(std::uint64_t phys, const Mapping& mapping) {
  cudaHostUnregister(mapping.host);
  ioctl_mem_unmap(*driver_, phys, mapping.host, mapping.length);
}

// Releases at once, using the length recorded when the range was mapped; the argument is ignored.
void GPUDevice::unmap(std::uint64_t phys, std::uint64_t /*length*/) {
  AnnotatedLock lock(mapping_mutex_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  release(phys, it->second);
  mapped_.erase(it);
  // A queued unmap of the range would release it a second time.
  unmap_queue_.erase(phys);
}

void GPUDevice::queue_unmap(std::uint64_t phys, std::uint64_t length) {
  AnnotatedLock lock(mapping_mutex_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // The entry also stays in mapped_, which lets map_host find and revive it. Queueing a range
  // twice only overwrites the same entry, so it is still released once.
  unmap_queue_[phys] = it->second;
  spdlog::debug("GPUDevice: {:p}~{} queued for unmapping", as_ptr(phys), length);
}

void GPUDevice::flush_unmaps() {
  AnnotatedLock lock(mapping_mutex_);
  // Only mapped_ is changed inside the loop; the queue being walked is emptied afterwards, which
  // keeps the iteration valid.
  for (const auto& [phys, mapping] : unmap_queue_) {
    release(phys, mapping);
    mapped_.erase(phys);
    spdlog::debug("GPUDevice: {:p}~{} unmapped", as_ptr(phys), mapping.length);
  }
  unmap_queue_.clear();
}

// Gives the current SM clock in MHz. A result of 0 means the lookup or the query failed, and the
// reason has been logged.
unsigned gpu_get_sm_clock(const GPUDevice& gpu) {
  nvmlDevice_t handle = nullptr;
  if (!nvml_handle_of(gpu, handle)) return 0;
  unsigned mhz = 0;
  if (nvmlReturn_t rc = nvmlDeviceGetClockInfo(handle, NVML_CLOCK_SM, &mhz); rc != NVML_SUCCESS) {
    spdlog::error("Failed to get GPU clock {}", nvmlErrorString(rc));
    return 0;
  }
  return mhz;
}

void gpu_set_locked_clock(const GPUDevice& gpu, unsigned mhz) {
  nvmlDevice_t handle = nullptr;
  if (!nvml_handle_of(gpu, handle)) return;
  if (nvmlReturn_t rc = nvmlDeviceSetGpuLockedClocks(handle, mhz, mhz); rc != NVML_SUCCESS)
    spdlog::error("Failed to set GPU clock {}", nvmlErrorString(rc));
}

// Moves a GPU off the WDDM driver model. True with reboot_needed false means another model is
// already running and nothing was changed; true with reboot_needed set means the new model waits
// for a restart. False means a query or the change failed.
bool set_mcdm_driver_model(int cuda_device, bool& reboot_needed) {
  reboot_needed = false;
  const bool mcdm_available = os_supports_mcdm();
  cudaDeviceProp prop{};
  if (cudaGetDeviceProperties_v2(&prop, cuda_device) != cudaSuccess) {
    spdlog::error("Failed to get CUDA device properties");
    return false;
  }
  nvmlDevice_t handle = nullptr;
  if (nvml_handle(gpu_uuid_text(prop.uuid), handle) != NVML_SUCCESS) {
    spdlog::error("Failed to get NVML Device");
    return false;
  }
  nvmlDriverModel_t current = NVML_DRIVER_WDDM;
  nvmlDriverModel_t pending = NVML_DRIVER_WDDM;
  if (nvmlDeviceGetDriverModel_v2(handle, &current, &pending) != NVML_SUCCESS) {
    spdlog::error("Failed to Get DriverModel!");
    return false;
  }
  // Only the running model is tested, so a second call before the restart still finds WDDM, sets
  // the model again and again asks for a reboot.
  if (current != NVML_DRIVER_WDDM) return true;
  spdlog::debug("GPU currently running in WDDM mode");
  // Where the system does not offer MCDM, the WDM model is chosen instead.
  if (nvmlDeviceSetDriverModel(handle, mcdm_available ? NVML_DRIVER_MCDM : NVML_DRIVER_WDM,
                               nvmlFlagForce) != NVML_SUCCESS) {
    spdlog::error("Failed to set MCDM Mode");
    return false;
  }
  spdlog::info("Set MCDM mode success, Need reboot");
  reboot_needed = true;
  return true;
}
