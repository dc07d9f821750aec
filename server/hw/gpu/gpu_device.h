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

#include "platform/annotated_mutex.h"
#include "platform/cuda_runtime.h"
#include "server/gpu/abi/launch_shape.h"
#include "server/gpu/abi/module_globals.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"

// The clock create locks the GPU to, and where the thermal throttle starts from.
inline constexpr unsigned kGpuLockedClockMhz = 1740;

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
  DmaBuffer map_host(std::uint64_t phys, std::uint64_t length, bool ram) DRAVO_EXCLUDES(mapping_mutex_);
  // Releases the range with the length it was mapped with, whatever `length` says.
  void unmap(std::uint64_t phys, std::uint64_t length) DRAVO_EXCLUDES(mapping_mutex_);
  // The range stays mapped and usable until the next flush_unmaps.
  void queue_unmap(std::uint64_t phys, std::uint64_t length) DRAVO_EXCLUDES(mapping_mutex_);
  void flush_unmaps() DRAVO_EXCLUDES(mapping_mutex_);

  int cuda_device() const { return cuda_device_; }
  int sm_count() const { return sm_count_; }
  int cc_major() const { return cc_major_; }
  // Blocks of the primary grid: at least 1, leaving kFreeMultiprocessors free.
  int primary_block_count() const;
  // The thermal throttle's clock target: the locked clock, lowered by the
  // throttle rule and never raised; used by the GPU thread only.
  unsigned thermal_target_mhz() const { return thermal_target_mhz_; }
  void set_thermal_target_mhz(unsigned mhz) { thermal_target_mhz_ = mhz; }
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
    int sm_count = 0;
    int cc_major = 0;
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
  void release(std::uint64_t phys, const Mapping& mapping) DRAVO_REQUIRES(mapping_mutex_);

  const int pci_domain_;
  const int pci_bus_;
  const int pci_device_;
  const int cuda_device_;
  const int sm_count_;
  const int cc_major_;
  unsigned thermal_target_mhz_ = kGpuLockedClockMhz;
  const std::uint64_t bar1_base_;
  const std::uint64_t bar1_size_;
  const bool bar1_supported_;
  const DravoHandlePtr driver_;
  AnnotatedMutex mapping_mutex_;
  std::map<std::uint64_t, Mapping> mapped_ DRAVO_GUARDED_BY(mapping_mutex_);  // by physical address
  std::map<std::uint64_t, Mapping> unmap_queue_ DRAVO_GUARDED_BY(mapping_mutex_);
  const std::string uuid_text_;
  const std::uint64_t cc_event_nr_address_;
  const std::uint64_t cc_event_list_address_;
  std::vector<std::uint64_t> cc_event_buffer_;  // kCcEventCapacity entries
};

// "GPU-" and the 16 bytes as lower-case hexadecimal in 8-4-4-4-12 groups, as NVML names GPUs.
std::string gpu_uuid_text(const plat::cudaUUID_t& uuid);

// The current SM clock in MHz, 0 on failure.
unsigned gpu_get_sm_clock(const GPUDevice& gpu);
// Locks the GPU clocks to mhz (minimum = maximum).
void gpu_set_locked_clock(const GPUDevice& gpu, unsigned mhz);

// Switches a GPU that runs the WDDM model to MCDM (or TCC where the system has
// no MCDM); `reboot_needed` tells whether the machine must restart for it.
// False after logging a failure.
bool set_mcdm_driver_model(int cuda_device, bool& reboot_needed);
