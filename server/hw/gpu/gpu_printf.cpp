/*
 * Owns the device buffer that the module's printf writes into and turns its new records into log
 * lines. gpu_printf_init allocates the buffer and publishes its address to the module,
 * dump_gpu_printf reads the records between the last read offset and the module's write position,
 * and gpu_printf_free returns to the state with no buffer. The three share the buffer address and
 * the read offset under one mutex; the parsing itself is left to parse_gpu_printf_records.
 */
#include "server/hw/gpu/gpu_printf.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "platform/cuda_runtime.h"
#include "server/gpu/gpu_interface.h"
#include "server/hw/gpu/gpu_printf_records.h"
#include "server/hw/gpu/gpu_stream.h"

using namespace plat;

namespace {

std::mutex g_printf_mutex;
std::uint64_t g_buffer = 0;     // device address; 0 while none is set up. Guarded by g_printf_mutex
std::uint32_t g_last_read = 0;  // offset of the next record to log. Guarded by g_printf_mutex

void* device_pointer(std::uint64_t address) { return reinterpret_cast<void*>(address); }

// Copies from the GPU on `stream` and waits for it.
bool copy_from_gpu(const GpuStream& stream, void* dst, std::uint64_t src, std::size_t bytes) {
  // The asynchronous copy only queues the work, so dst may be read only after the synchronize has
  // succeeded.
  return cudaMemcpyAsync(dst, device_pointer(src), bytes, cudaMemcpyDeviceToHost, stream.get()) ==
             cudaSuccess &&
         cudaStreamSynchronize(stream.get()) == cudaSuccess;
}

// The module's write position as an offset into the buffer; false when unreadable.
bool write_offset(const GpuStream& stream, std::uint32_t& offset) {
  std::uint64_t position = 0;
  if (cudaMemcpyFromSymbolAsync(&position, printfBufferPtr, sizeof position, 0,
                                cudaMemcpyDeviceToHost, stream.get()) != cudaSuccess ||
      cudaStreamSynchronize(stream.get()) != cudaSuccess)
    return false;
  // The module holds an absolute device address. The modulo folds a position at the very end of
  // the buffer back to the start: 65536 bytes past g_buffer gives 0, and 512 gives 512.
  offset = static_cast<std::uint32_t>((position - g_buffer) % kGpuPrintfBufferBytes);
  return true;
}

}  // namespace

cudaError_t gpu_printf_init() {
  std::lock_guard lock(g_printf_mutex);
  void* buffer = nullptr;
  cudaError_t rc = cudaMalloc(&buffer, kGpuPrintfBufferBytes);
  if (rc == cudaSuccess) {
    const auto address = reinterpret_cast<std::uint64_t>(buffer);
    const std::uint32_t length = kGpuPrintfBufferBytes;
    // Zeroed memory cannot hold the record marker, which is how dump_gpu_printf recognises a
    // buffer that nothing was written to.
    rc = cudaMemset(buffer, 0, kGpuPrintfBufferBytes);
    if (rc == cudaSuccess) rc = cudaMemcpyToSymbol(globalPrintfBuffer, &address, sizeof address);
    // The write position starts at the buffer's first byte, matching the read offset of 0 set
    // below.
    if (rc == cudaSuccess) rc = cudaMemcpyToSymbol(printfBufferPtr, &address, sizeof address);
    if (rc == cudaSuccess) rc = cudaMemcpyToSymbol(printfBufferLength, &length, sizeof length);
    // On failure the new buffer is released here and g_buffer is left as it was, since it is
    // assigned only after each step has succeeded.
    if (rc != cudaSuccess) cudaFree(buffer);
  }
  if (rc != cudaSuccess) {
    spdlog::error("Failed to init cuPrintf");
    return rc;
  }
  g_buffer = reinterpret_cast<std::uint64_t>(buffer);
  g_last_read = 0;
  return cudaSuccess;
}

void gpu_printf_free() {
  std::lock_guard lock(g_printf_mutex);
  // The zero check and the reset below make a second call, or one without a set-up, harmless.
  if (g_buffer != 0) cudaFree(device_pointer(g_buffer));
  g_buffer = 0;
  g_last_read = 0;
}

void dump_gpu_printf() {
  std::lock_guard lock(g_printf_mutex);
  GpuStream stream;
  if (stream.create_result() != cudaSuccess || g_buffer == 0) {
    // A stream failure is reported with its own code; the missing-configuration code stands for a
    // good stream with no buffer set up.
    const cudaError_t code = stream.create_result() != cudaSuccess ? stream.create_result()
                                                                   : cudaErrorMissingConfiguration;
    spdlog::error("Failed to get assert info, {}", static_cast<int>(code));
    return;
  }
  std::uint16_t marker = 0;
  // Without a marker at the start of the buffer there is nothing to parse, so the dump ends
  // without logging.
  if (!copy_from_gpu(stream, &marker, g_buffer, sizeof marker) || marker != kGpuPrintfMarker)
    return;
  std::uint32_t to = 0;
  if (!write_offset(stream, to)) return;
  const GpuPrintfRecordReader read = [&](std::uint32_t offset, GpuPrintfRecord& record) {
    return copy_from_gpu(stream, record.data(), g_buffer + offset, record.size());
  };
  const std::vector<std::string> texts =
      parse_gpu_printf_records(read, g_last_read, to, kGpuPrintfBufferBytes);
  // Moves on even when the parse stopped early, so a corrupt record is not reported again by the
  // next dump.
  g_last_read = to;
  for (const std::string& text : texts) spdlog::error("{}", text);
}
