/*
 * Snapshots the module's pool counter, command pool and job pool into one flat host buffer.
 * gpu_diag_dump queues the three copies in buffer order on a stream of its own, and copy_symbol
 * logs a copy that CUDA refuses, which ends the dump there.
 */
#include "server/hw/gpu/gpu_diag.h"

#include <cerrno>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "platform/cuda_runtime.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/gpu/gpu_stream.h"

using namespace plat;

namespace {

constexpr std::size_t kPoolUsedOffset = 0;
constexpr std::size_t kCmdPoolOffset = 8;
constexpr std::size_t kCmdPoolBytes = 0x404000;
constexpr std::size_t kJobPoolOffset = kCmdPoolOffset + kCmdPoolBytes;
constexpr std::size_t kJobPoolBytes = 136314904;
// Ties the layout to the size callers allocate: 8 + 4210688 + 136314904 = 140525600. Changing a
// pool size without kGpuDiagBytes stops the build.
static_assert(kJobPoolOffset + kJobPoolBytes == kGpuDiagBytes);

template <class T>
bool copy_symbol(const GpuStream& stream, std::uint8_t* dst, const T& symbol, std::size_t bytes,
                 const char* failure) {
  const cudaError_t rc =
      cudaMemcpyFromSymbolAsync(dst, symbol, bytes, 0, cudaMemcpyDeviceToHost, stream.get());
  if (rc == cudaSuccess) return true;
  // The format string arrives as a parameter, so fmt cannot check it at compile time and needs the
  // runtime wrapper.
  spdlog::error(fmt::runtime(failure), static_cast<int>(rc));
  return false;
}

}  // namespace

int gpu_diag_dump(void* buffer) {
  GpuStream stream;
  if (stream.create_result() != cudaSuccess) {
    spdlog::error("Failed to create diag stream, {}", static_cast<int>(stream.create_result()));
    return -EPERM;
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // The counter fills bytes 0 to 3; bytes 4 to 7 keep whatever the caller had there.
  if (!copy_symbol(stream, bytes + kPoolUsedOffset, raid_pool_used, sizeof(std::uint32_t),
                   "Failed to copy RCMD pool used, {}") ||
      !copy_symbol(stream, bytes + kCmdPoolOffset, raid_cmd_pool, kCmdPoolBytes,
                   "Failed to copy RCMD pool, {}") ||
      !copy_symbol(stream, bytes + kJobPoolOffset, pjob_pool, kJobPoolBytes,
                   "Failed to copy Parity Job pool, {}"))
    return -EPERM;
  return 0;
}
