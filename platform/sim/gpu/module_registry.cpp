/*
 * Keeps the process-wide tables that lead from a host address to the kernel or global registered
 * under it. The plat::emu functions at the end forward to the single registry. A module comes
 * first, because the number it gets is what its kernels and globals are registered with. One mutex
 * guards the three tables.
 */
#include "platform/sim/gpu/module_registry.h"

#include <cstdio>
#include <cstdlib>

#include "platform/sim/gpu/address_ranges.h"

namespace sim {
namespace {

std::uintptr_t key(const void* address) { return reinterpret_cast<std::uintptr_t>(address); }

// Registering one symbol twice means two modules claim it: the build is broken.
[[noreturn]] void duplicate_symbol(const char* what, const std::string& name,
                                   const GpuModule& module) {
  std::fprintf(stderr, "emulated GPU: %s %s of module %s registered twice\n", what, name.c_str(),
               module.name.c_str());
  std::abort();
}

}  // namespace

GpuModuleRegistry& GpuModuleRegistry::instance() {
  // Built on first use, so a static initialiser in any source file can register before this file's
  // own statics are set up.
  static GpuModuleRegistry registry;
  return registry;
}

int GpuModuleRegistry::add_module(GpuModule module) {
  std::lock_guard lock(mutex_);
  modules_.push_back(std::move(module));
  // The module's index in modules_: the first one gets 0.
  return static_cast<int>(modules_.size()) - 1;
}

void GpuModuleRegistry::add_kernel(const void* host_entry, GpuKernel kernel) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry as it is, and the argument is copied, so its name is still
  // there for the message.
  auto [it, added] = kernels_.emplace(key(host_entry), kernel);
  if (!added) duplicate_symbol("kernel", kernel.device_name, modules_.at(kernel.module));
}

void GpuModuleRegistry::add_global(const void* host_symbol, GpuGlobal global) {
  std::lock_guard lock(mutex_);
  auto [it, added] = globals_.emplace(key(host_symbol), global);
  if (!added) duplicate_symbol("global", global.device_name, modules_.at(global.module));
}

const GpuKernel* GpuModuleRegistry::kernel(const void* host_entry) const {
  std::lock_guard lock(mutex_);
  auto it = kernels_.find(key(host_entry));
  // The pointer outlives the lock: map entries do not move when others are added, and none is
  // erased.
  return it == kernels_.end() ? nullptr : &it->second;
}

const GpuGlobal* GpuModuleRegistry::global(const void* host_symbol) const {
  std::lock_guard lock(mutex_);
  auto it = globals_.find(key(host_symbol));
  return it == globals_.end() ? nullptr : &it->second;
}

bool GpuModuleRegistry::global_holds(const void* host, std::size_t size) const {
  std::lock_guard lock(mutex_);
  // Unlike global(), this accepts addresses inside a global: 32 bytes from offset 32 of a 64-byte
  // global fit, 33 do not.
  return range_holding(globals_, key(host), size, [](const GpuGlobal& g) { return g.size; }) !=
         nullptr;
}

}  // namespace sim

int plat::emu::register_module(const char* name, std::span<const std::byte> fat_binary) {
  // The name is copied into a string, but the span only refers to the binary, whose bytes must
  // stay in place.
  return sim::GpuModuleRegistry::instance().add_module({name, fat_binary});
}

void plat::emu::register_kernel(int module, const void* host_entry, const char* device_name,
                                KernelBinder bind) {
  sim::GpuModuleRegistry::instance().add_kernel(host_entry, {module, device_name, bind});
}

void plat::emu::register_global(int module, const void* host_symbol, const char* device_name,
                                std::size_t size) {
  sim::GpuModuleRegistry::instance().add_global(host_symbol, {module, device_name, size});
}
