// GPUDevice: the server's one GPU, configured for the persistent RAID kernels,
// and the bookkeeping of every host range made visible to it.
//
// A range is mapped into the process by the storage driver and registered with
// the GPU; it stays recorded until it is unmapped, at once (unmap) or through
// the queue that the GPU thread drains while the kernels are stopped
// (queue_unmap, flush_unmaps):
//
//   auto gpu = GPUDevice::create(driver, 0);
//   DmaBuffer ring = gpu->map_host(phys, 32768, true);
//   if (!ring.valid()) ...
//   gpu->queue_unmap(phys, 32768);   // still usable until the next flush_unmaps
//
// Thread-safe: mapping_mutex_ serialises the mapping operations, across the
// driver commands and registrations they make; it is a leaf lock (after the
// service mutex and the GPU mutex). Threads that issue CUDA calls for this GPU
// call select() first. NVML must be initialised before create.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cuda_runtime.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"

// The clock create locks the GPU to, and where the thermal throttle starts from.
inline constexpr unsigned kGpuLockedClockMhz = 1740;
// The most consistency-check events the module holds.
inline constexpr std::uint32_t kMaxCcEvents = 8192;

class GPUDevice {
 public:
  // The opened GPU, or empty after logging the cause.
  static std::shared_ptr<GPUDevice> create(DravoHandlePtr driver, int cuda_device);
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the GPU the calling thread's current device: 0, or -5.
  int select() const;

  // Maps [phys, phys + length) into the process and registers it with the GPU;
  // `ram` false registers device registers. An empty buffer on failure.
  DmaBuffer map_host(std::uint64_t phys, std::uint64_t length, bool ram);
  void unmap(std::uint64_t phys, std::uint64_t length);
  // The range stays mapped and usable until the next flush_unmaps.
  void queue_unmap(std::uint64_t phys, std::uint64_t length);
  void flush_unmaps();

  int cuda_device() const { return cuda_device_; }
  int pci_domain() const { return pci_domain_; }
  int pci_bus() const { return pci_bus_; }
  int pci_device() const { return pci_device_; }
  const std::string& uuid_text() const { return uuid_text_; }
  bool bar1_supported() const { return bar1_supported_; }
  std::uint64_t bar1_base() const { return bar1_base_; }
  std::uint64_t bar1_size() const { return bar1_size_; }
  const DravoHandlePtr& driver() const { return driver_; }
  // Device addresses of the module's consistency-check event count and list.
  std::uint64_t cc_event_nr_address() const { return cc_event_nr_address_; }
  std::uint64_t cc_event_list_address() const { return cc_event_list_address_; }
  // The host copy of the event list; used by the worker thread only.
  std::uint64_t* cc_event_buffer() { return cc_event_buffer_.data(); }

 private:
  struct Facts {
    int pci_domain = 0;
    int pci_bus = 0;
    int pci_device = 0;
    int cuda_device = 0;
    std::uint64_t bar1_base = 0;
    std::uint64_t bar1_size = 0;
    bool bar1_supported = false;
    std::string uuid_text;
    std::uint64_t cc_event_nr_address = 0;
    std::uint64_t cc_event_list_address = 0;
  };
  struct Mapping {
    void* host = nullptr;
    std::uint64_t device = 0;
    std::uint64_t length = 0;
  };

  GPUDevice(DravoHandlePtr driver, Facts facts);
  // Unregisters and unmaps in the driver; the caller forgets the range.
  void release(std::uint64_t phys, const Mapping& mapping);

  const int pci_domain_;
  const int pci_bus_;
  const int pci_device_;
  const int cuda_device_;
  const std::uint64_t bar1_base_;
  const std::uint64_t bar1_size_;
  const bool bar1_supported_;
  const DravoHandlePtr driver_;
  std::mutex mapping_mutex_;
  std::map<std::uint64_t, Mapping> mapped_;       // by physical address; guarded by mapping_mutex_
  std::map<std::uint64_t, Mapping> unmap_queue_;  // guarded by mapping_mutex_
  const std::string uuid_text_;
  const std::uint64_t cc_event_nr_address_;
  const std::uint64_t cc_event_list_address_;
  std::vector<std::uint64_t> cc_event_buffer_;  // kMaxCcEvents entries
};

// "GPU-" and the 16 bytes as lower-case hexadecimal in 8-4-4-4-12 groups, as NVML names GPUs.
std::string gpu_uuid_text(const plat::cudaUUID_t& uuid);

// Recorded by GPUDevice::create for the run loop; 0 before the first create.
int gpu_sm_count();
int gpu_cc_major();

// The current SM clock in MHz, 0 on failure.
unsigned gpu_get_sm_clock(const GPUDevice& gpu);
// Locks the GPU clocks to mhz (minimum = maximum).
void gpu_set_locked_clock(const GPUDevice& gpu, unsigned mhz);

// Switches a GPU that runs the WDDM model to MCDM (or TCC where the system has
// no MCDM); `reboot_needed` tells whether the machine must restart for it.
// False after logging a failure.
bool set_mcdm_driver_model(int cuda_device, bool& reboot_needed);
