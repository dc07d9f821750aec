/*
 * Moves consistency-check events between GPU memory and the host buffer owned by GPUDevice.
 * Reading and clearing both select the device, open a stream of their own, queue copies and wait
 * for them. A caller fetches, works through the list, then clears with the count it was given; the
 * list points into the shared buffer, so the next fetch or clear overwrites it.
 */
#include "server/hw/gpu/cc_event_list.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/cuda_runtime.h"
#include "server/hw/gpu/gpu_stream.h"
#include <cerrno>

using namespace plat;

namespace {

constexpr std::size_t kEventBytes = sizeof(std::uint64_t);

void* device_pointer(std::uint64_t address) { return reinterpret_cast<void*>(address); }

// Queues a copy on `stream`; false after logging `failure` with the error text.
bool copy(const GpuStream& stream, void* dst, const void* src, std::size_t bytes,
          cudaMemcpyKind kind, const char* failure) {
  // Success only means the copy was queued. The data may be used, and local buffers may go, once
  // synchronize has returned.
  if (cudaError_t rc = cudaMemcpyAsync(dst, src, bytes, kind, stream.get()); rc != cudaSuccess) {
    spdlog::error(fmt::runtime(failure), cudaGetErrorString(rc));
    return false;
  }
  return true;
}

bool synchronize(const GpuStream& stream) {
  if (cudaError_t rc = cudaStreamSynchronize(stream.get()); rc != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}",
                  cudaGetErrorString(rc));
    return false;
  }
  return true;
}

bool stream_created(const GpuStream& stream, const char* caller) {
  if (stream.create_result() == cudaSuccess) return true;
  spdlog::error("{} Failed to create copy stream, {}", caller,
                cudaGetErrorString(stream.create_result()));
  return false;
}

bool select_for(GPUDevice& gpu, const char* caller) {
  if (gpu.select() == 0) return true;
  spdlog::error("{} Failed to select device", caller);
  return false;
}

}  // namespace

int fetch_event_list(GPUDevice& gpu, std::uint32_t& count, const std::uint64_t*& list) {
  static constexpr const char* kCaller = "fetch_event_list";
  count = 0;
  list = nullptr;
  if (!select_for(gpu, kCaller)) return -EIO;
  GpuStream stream;
  if (!stream_created(stream, kCaller)) return -EIO;
  std::uint32_t reported = 0;
  // The count is fetched and waited for on its own, because it decides how many bytes the second
  // copy moves: 3 events make 24 bytes.
  if (!copy(stream, &reported, device_pointer(gpu.cc_event_nr_address()), sizeof reported,
            cudaMemcpyDeviceToHost, "Failed to copy cc_event_nr, {}") ||
      !synchronize(stream))
    return -EIO;
  // No events is the ordinary case, so it returns without logging.
  if (reported == 0) return -EIO;
  // Must precede the list copy, since the host buffer holds only kCcEventCapacity entries.
  if (reported > kCcEventCapacity) {
    spdlog::error("Reported invalid event number: {}", reported);
    return -EIO;
  }
  if (!copy(stream, gpu.cc_event_buffer(), device_pointer(gpu.cc_event_list_address()),
            reported * kEventBytes, cudaMemcpyDeviceToHost, "Failed to copy cc_event_list, {}") ||
      !synchronize(stream))
    return -EIO;
  // The outputs are set last, so a failure at any step leaves count 0 and list null.
  count = reported;
  list = gpu.cc_event_buffer();
  return 0;
}

int clear_event_list(GPUDevice& gpu, std::uint32_t count) {
  static constexpr const char* kCaller = "clear_event_list";
  if (count > kCcEventCapacity) {
    spdlog::error("Invalid event number: {}", count);
    return -EINVAL;
  }
  if (!select_for(gpu, kCaller)) return -EIO;
  GpuStream stream;
  if (!stream_created(stream, kCaller)) return -EIO;
  // The host buffer doubles as the source of zeros, which destroys any fetched events still in it.
  std::memset(gpu.cc_event_buffer(), 0, kCcEventCapacity * kEventBytes);
  const std::uint32_t zero = 0;
  // Copies on one stream run in order, so the entries are zeroed before the count.
  if (!copy(stream, device_pointer(gpu.cc_event_list_address()), gpu.cc_event_buffer(),
            count * kEventBytes, cudaMemcpyHostToDevice, "Unable to zero out cc_event_list, {}") ||
      !copy(stream, device_pointer(gpu.cc_event_nr_address()), &zero, sizeof zero,
            cudaMemcpyHostToDevice, "Unable to zero out cc_event_nr, {}") ||
      !synchronize(stream))
    return -EIO;
  return 0;
}
