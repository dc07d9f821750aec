// The modules registered with the emulated GPU (module_registration.h), for the runtime calls
// that name kernels and device globals by their host symbols.
//
// Registrations happen in static initialisers and are never withdrawn, so the entries handed out
// stay valid for the life of the process. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/gpu/module_registration.h"

namespace sim {

struct GpuModule {
  std::string name;
  std::span<const std::byte> fat_binary;
};

struct GpuKernel {
  int module;
  std::string device_name;
  emu::KernelBinder bind;
};

struct GpuGlobal {
  int module;
  std::string device_name;
  std::size_t size;
};

class GpuModuleRegistry {
 public:
  static GpuModuleRegistry& instance();

  int add_module(GpuModule module);
  void add_kernel(const void* host_entry, GpuKernel kernel);
  void add_global(const void* host_symbol, GpuGlobal global);

  // nullptr when nothing is registered under exactly this entry point or symbol.
  const GpuKernel* kernel(const void* host_entry) const;
  const GpuGlobal* global(const void* host_symbol) const;
  // Whether [host, host + size) lies inside one registered global.
  bool global_holds(const void* host, std::size_t size) const;

 private:
  mutable AnnotatedMutex mutex_;
  std::vector<GpuModule> modules_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::uintptr_t, GpuKernel> kernels_ DRAVO_GUARDED_BY(mutex_);  // by host entry
  std::map<std::uintptr_t, GpuGlobal> globals_ DRAVO_GUARDED_BY(mutex_);  // by host symbol
};

}  // namespace sim
