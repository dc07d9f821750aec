/*
 * Exposes the linked-in fat binary as a read-only view, without copying it.
 */
#include "server/gpu/gpu_module_image.h"

#include <cstdint>

#if DRAVO_HAVE_FATBIN
extern "C" const unsigned char dravo_gpu_fatbin[];
// Counted in bytes, as it becomes the span's length unchanged.
extern "C" const std::uint64_t dravo_gpu_fatbin_size;

std::span<const std::byte> gpu_module_image() {
  return {reinterpret_cast<const std::byte*>(dravo_gpu_fatbin), dravo_gpu_fatbin_size};
}
#else
std::span<const std::byte> gpu_module_image() { return {}; }
#endif
