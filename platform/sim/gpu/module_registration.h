// How a module compiled for the emulated GPU announces itself, as the platform's module
// registration does at program start: its fat binary, its kernels by device name with their host
// entry points, and its device globals with their sizes. Symbol copies, symbol addresses and
// launches resolve through what is registered here. server/gpu/device_model.h wraps these calls
// in DV_MODULE, DV_KERNEL and DV_GLOBAL; a module calls them from static initialisers.
//
//   static const int module = sim::emu::register_module("gpu_if", gpu_module_image());
//   sim::emu::register_kernel(module, reinterpret_cast<const void*>(&gpu_attach_ipc),
//                             "gpu_attach_ipc", &sim::emu::bind_kernel<&gpu_attach_ipc>);
//   sim::emu::register_global(module, &nvme_qps, "nvme_qps", sizeof nvme_qps);
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sim::emu {

// Copies a launch's argument values (one pointer to each in `args`, as the launch call takes
// them) and returns the kernel call bound to them; empty when `args` is missing.
using KernelBinder = std::function<void()> (*)(void** args);

// Returns the module's number, for the two calls below.
int register_module(const char* name, std::span<const std::byte> fat_binary);
void register_kernel(int module, const void* host_entry, const char* device_name,
                     KernelBinder bind);
// A global's storage is the module's own static object: device address = its host address moved
// by the device window. Pages of a large pool are committed only when first touched.
void register_global(int module, const void* host_symbol, const char* device_name,
                     std::size_t size);

namespace detail {

template <class... A, std::size_t... I>
std::function<void()> bind_arguments(void (*kernel)(A...), void** args, std::index_sequence<I...>) {
  if constexpr (sizeof...(A) == 0) {
    (void)args;
    return [kernel] { kernel(); };
  } else {
    if (args == nullptr) return {};
    return [kernel,
            values = std::tuple<std::decay_t<A>...>(*static_cast<std::decay_t<A>*>(args[I])...)] {
      std::apply(kernel, values);
    };
  }
}

template <class... A>
constexpr std::size_t arity(void (*)(A...)) {
  return sizeof...(A);
}

}  // namespace detail

template <auto Kernel>
std::function<void()> bind_kernel(void** args) {
  return detail::bind_arguments(Kernel, args, std::make_index_sequence<detail::arity(Kernel)>{});
}

}  // namespace sim::emu
