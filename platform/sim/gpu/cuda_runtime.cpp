// The CUDA runtime calls of platform/cuda_runtime.h, answered by the simulated GPU.
#include "platform/cuda_runtime.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/gpu/grid_launch.h"
#include "platform/sim/gpu/module_registry.h"

namespace plat {
namespace {

// One per host thread: answer() sets it and cudaGetLastError() takes it, so a failure on one
// thread is not seen on another.
thread_local cudaError_t last_error = cudaSuccess;

constexpr unsigned kKnownDeviceFlags = 0x1F;  // scheduling, map-host and local-memory flags
constexpr unsigned kMaxThreadsPerBlock = 1024;

// One runtime call: its fault knob first, then a machine without a GPU, then the call's own
// answer. The first runtime call initialises the driver. A failure becomes the last error.
template <class F>
cudaError_t answer(const char* call, F&& body) {
  sim::Gpu& gpu = sim::gpu();
  cudaError_t result;
  // A code from the fault knob replaces the whole call: the body doesn't run and the runtime isn't
  // marked started. Otherwise the next test assigns and checks in one expression under the lock:
  // runtime_started becomes true exactly when a GPU is present, and the driver API calls answer
  // "not initialized" until then.
  if (int code = gpu.use_call(call)) {
    result = static_cast<cudaError_t>(code);
  } else if (!gpu.locked([](sim::GpuState& s) { return s.runtime_started = s.facts.present; })) {
    result = cudaErrorNoDevice;
  } else {
    result = body(gpu);
  }
  // "Not ready" is the normal answer of a query on a busy stream, so it isn't kept as an error. A
  // success doesn't clear an earlier failure; that is left to cudaGetLastError().
  if (result != cudaSuccess && result != cudaErrorNotReady) last_error = result;
  return result;
}

// The simulated machine has a single device, number 0.
cudaError_t check_device(int device) { return device == 0 ? cudaSuccess : cudaErrorInvalidDevice; }

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The host address of `count` bytes at `address` on one side of a copy. A device side must lie in
// known device memory; a host side must not be a device address.
cudaError_t side_to_host(sim::Gpu& gpu, const void* address, std::size_t count, bool device_side,
                         const void*& host) {
  const std::uint64_t a = address_of(address);
  if (!device_side) {
    // This is the one check on a host side: the address must lie outside the device range. Whether
    // the memory there is valid remains the caller's duty.
    if (sim::emu::is_device_address(a)) return cudaErrorInvalidValue;
    host = address;
  } else {
    // The whole range must be known, not just its first byte. The check is made when the call is
    // issued and isn't repeated when the queued work runs.
    if (!gpu.memory().holds(a, count)) return cudaErrorInvalidValue;
    host = sim::emu::device_to_host(a);
  }
  return cudaSuccess;
}

// A checked copy with both ends as host addresses, so the work on the stream needs no further
// lookup.
struct HostCopy {
  void* dst;
  const void* src;
  std::size_t count;
};

cudaError_t resolve_copy(sim::Gpu& gpu, void* dst, const void* src, std::size_t count,
                         cudaMemcpyKind kind, HostCopy& copy) {
  bool dst_device;
  bool src_device;
  switch (kind) {
    case cudaMemcpyHostToHost:
      dst_device = false;
      src_device = false;
      break;
    case cudaMemcpyHostToDevice:
      dst_device = true;
      src_device = false;
      break;
    case cudaMemcpyDeviceToHost:
      dst_device = false;
      src_device = true;
      break;
    case cudaMemcpyDeviceToDevice:
      dst_device = true;
      src_device = true;
      break;
    // The addresses decide the direction. A device address that belongs to no known memory still
    // counts as a device side and is then refused by side_to_host().
    case cudaMemcpyDefault:
      dst_device = sim::emu::is_device_address(address_of(dst));
      src_device = sim::emu::is_device_address(address_of(src));
      break;
    default:
      return cudaErrorInvalidMemcpyDirection;
  }
  // side_to_host() serves both ends and so yields a const pointer; the cast below gives the
  // destination back the mutability the caller passed it with.
  const void* dst_host = nullptr;
  if (cudaError_t e = side_to_host(gpu, dst, count, dst_device, dst_host)) return e;
  if (cudaError_t e = side_to_host(gpu, src, count, src_device, copy.src)) return e;
  copy.dst = const_cast<void*>(dst_host);
  copy.count = count;
  return cudaSuccess;
}

// Moves `count` bytes a word of `W` at a time, each an atomic load and store: running kernels
// may read and write the words meanwhile (a counter the host copies out while they run), and
// the copy engine transfers whole words as the bus does. Overlapping ranges copy as memmove.
template <class W>
void copy_words(void* dst, const void* src, std::size_t count) {
  auto* to = static_cast<W*>(dst);
  // The atomic reference takes a non-const object, hence the cast; the source is loaded from and
  // not written.
  auto* from = static_cast<W*>(const_cast<void*>(src));
  const std::size_t words = count / sizeof(W);
  const auto move = [&](std::size_t i) {
    std::atomic_ref<W>(to[i]).store(std::atomic_ref<W>(from[i]).load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
  };
  // When the destination starts inside the source, going upwards would overwrite words before they
  // are read. With `to` one word above `from` and 4 words, word 3 moves first and word 0 last. In
  // the other cases going upwards is right.
  if (to > from && to < from + words) {
    // Tests before it decrements, so the unsigned index runs from words - 1 down to 0 and zero
    // words move nothing.
    for (std::size_t i = words; i-- > 0;) move(i);
  } else {
    for (std::size_t i = 0; i < words; ++i) move(i);
  }
}

void copy_device_words(void* dst, const void* src, std::size_t count) {
  // A low bit set in either address or in the count is set in the OR, so one test covers all
  // three. Addresses 0x1000 and 0x2004 with count 16 give 0x3014, which divides by 4 but not by 8,
  // so the copy uses 4-byte words.
  const std::uintptr_t alignment = address_of(dst) | address_of(src) | count;
  if (alignment % 8 == 0) return copy_words<std::uint64_t>(dst, src, count);
  if (alignment % 4 == 0) return copy_words<std::uint32_t>(dst, src, count);
  copy_words<unsigned char>(dst, src, count);
}

// Captures the copy by value: the HostCopy is a local of the calling function and is gone by the
// time an asynchronous copy runs.
std::function<void()> copy_work(const HostCopy& c) {
  return [c] { copy_device_words(c.dst, c.src, c.count); };
}

// Runs `work` on the default stream and waits for it, as the synchronous calls do.
void run_now(sim::Gpu& gpu, std::function<void()> work) {
  // Waits for the point that submit() gave this piece of work, not for the stream to become idle.
  const sim::StreamPoint done = gpu.streams().submit(nullptr, std::move(work));
  done.stream->wait_for(done.count);
}

// Tells whether the work was accepted, not how it went: a result without a stream means that the
// handle names none.
cudaError_t queue_on(sim::Gpu& gpu, cudaStream_t stream, std::function<void()> work) {
  return gpu.streams().submit(stream, std::move(work)).stream ? cudaSuccess
                                                              : cudaErrorInvalidResourceHandle;
}

// The device address of bytes [offset, offset + count) of a registered device global.
cudaError_t symbol_range(const void* symbol, std::size_t offset, std::size_t count, void*& device) {
  // The host address of the global is its key in the registry; an address that isn't registered is
  // no symbol.
  const sim::GpuGlobal* global = sim::GpuModuleRegistry::instance().global(symbol);
  if (global == nullptr) return cudaErrorInvalidSymbol;
  // Compares the count with the room after the offset, so no sum can wrap. For a global of 16
  // bytes, offset 12 with count 8 fails because 8 > 4, while offset 16 with count 0 passes.
  if (offset > global->size || count > global->size - offset) return cudaErrorInvalidValue;
  device = reinterpret_cast<void*>(sim::emu::host_to_device(symbol) + offset);
  return cudaSuccess;
}

// A copy between bytes [offset, offset + count) of a device global and `other`: into the global
// when `to_symbol`, else out of it.
cudaError_t resolve_symbol_copy(sim::Gpu& gpu, const void* symbol, std::size_t offset,
                                std::size_t count, cudaMemcpyKind kind, bool to_symbol,
                                const void* other, HostCopy& copy) {
  // The direction that would move data the wrong way for this call. Together with host-to-host it
  // is refused up front, which leaves the one matching direction, device-to-device and the
  // default.
  const cudaMemcpyKind away = to_symbol ? cudaMemcpyDeviceToHost : cudaMemcpyHostToDevice;
  if (kind == cudaMemcpyHostToHost || kind == away) return cudaErrorInvalidMemcpyDirection;
  void* device = nullptr;
  if (cudaError_t e = symbol_range(symbol, offset, count, device)) return e;
  // The symbol's device address goes through the same checks as any other, and `other` is checked
  // there for the side that the kind gives it.
  if (to_symbol) return resolve_copy(gpu, device, other, count, kind, copy);
  // `other` is the destination here; cudaMemcpyFromSymbolAsync() received it as a non-const
  // pointer, so removing the const is valid.
  return resolve_copy(gpu, const_cast<void*>(other), device, count, kind, copy);
}

// The function's address is a registry key and isn't called; null means that no kernel is
// registered under it.
const sim::GpuKernel* kernel_of(const void* func) {
  return sim::GpuModuleRegistry::instance().kernel(func);
}

bool launch_shape_valid(dim3 grid, dim3 block) {
  // Widened before multiplying: 2147483649 x 2 x 1 would wrap to 2 in 32 bits and pass, but is
  // 4294967298 here and fails the limit. A zero in any block dimension makes the product zero,
  // which is refused too.
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  return grid.x != 0 && grid.y != 0 && grid.z != 0 && threads != 0 &&
         threads <= kMaxThreadsPerBlock;
}

}  // namespace

cudaError_t cudaSetDevice(int device) {
  // Selecting the device stores nothing, but as a runtime call it starts the runtime through
  // answer(), even when the number is refused.
  return answer(__func__, [&](sim::Gpu&) { return check_device(device); });
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    // One unknown bit refuses the whole call and leaves the stored flags as they were.
    if ((flags & ~kKnownDeviceFlags) != 0) return cudaErrorInvalidValue;
    gpu.locked([&](sim::GpuState& s) { s.device_flags = flags; });
    return cudaSuccess;
  });
}

cudaError_t cudaGetDeviceProperties_v2(cudaDeviceProp* prop, int device) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (prop == nullptr) return cudaErrorInvalidValue;
    if (cudaError_t e = check_device(device)) return e;
    // Filled under the lock so that the values belong to one state. The structure is cleared
    // first, so properties not set below read as zero and not as the caller's old contents.
    gpu.locked([&](sim::GpuState& s) {
      *prop = {};
      // The length is that of the destination, so the fact's UUID must hold at least as many
      // bytes.
      std::memcpy(prop->uuid.bytes, s.facts.uuid.data(), sizeof prop->uuid.bytes);
      prop->multiProcessorCount = s.facts.sm_count;
      prop->major = s.facts.cc_major;
      prop->minor = s.facts.cc_minor;
      prop->pciDomainID = static_cast<int>(s.facts.pci_domain);
      prop->pciBusID = static_cast<int>(s.facts.pci_bus);
      prop->pciDeviceID = static_cast<int>(s.facts.pci_device);
    });
    return cudaSuccess;
  });
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (value == nullptr) return cudaErrorInvalidValue;
    if (cudaError_t e = check_device(device)) return e;
    return gpu.locked([&](sim::GpuState& s) {
      switch (attr) {
        case cudaDevAttrMaxSharedMemoryPerBlock:
          *value = s.facts.shared_memory_per_block;
          break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin:
          *value = s.facts.shared_memory_per_block_optin;
          break;
        default:
          // Any other attribute is refused with *value left untouched.
          return cudaErrorInvalidValue;
      }
      return cudaSuccess;
    });
  });
}

cudaError_t cudaDeviceGetLimit(std::size_t* value, cudaLimit limit) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (value == nullptr) return cudaErrorInvalidValue;
    if (limit != cudaLimitStackSize) return cudaErrorUnsupportedLimit;
    *value = gpu.locked([](sim::GpuState& s) { return s.stack_size; });
    return cudaSuccess;
  });
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, std::size_t value) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (limit != cudaLimitStackSize) return cudaErrorUnsupportedLimit;
    // Recorded as given, for cudaDeviceGetLimit() to return.
    gpu.locked([&](sim::GpuState& s) { s.stack_size = value; });
    return cudaSuccess;
  });
}

cudaError_t cudaDriverGetVersion(int* version) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (version == nullptr) return cudaErrorInvalidValue;
    *version = gpu.locked([](sim::GpuState& s) { return s.facts.driver_version; });
    return cudaSuccess;
  });
}

// The memory table makes the decision; passing its code through answer() makes a refusal the
// thread's last error as well.
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned flags) {
  return answer(__func__,
                [&](sim::Gpu& gpu) { return gpu.memory().register_host(ptr, size, flags); });
}

cudaError_t cudaHostUnregister(void* ptr) {
  return answer(__func__, [&](sim::Gpu& gpu) { return gpu.memory().unregister_host(ptr); });
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (device_ptr == nullptr || flags != 0) return cudaErrorInvalidValue;
    // Zero means that the host address has no device mapping.
    const std::uint64_t device = gpu.memory().mapped_device_address(host_ptr);
    if (device == 0) return cudaErrorInvalidValue;
    *device_ptr = reinterpret_cast<void*>(device);
    return cudaSuccess;
  });
}

cudaError_t cudaMalloc(void** device_ptr, std::size_t size) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (device_ptr == nullptr) return cudaErrorInvalidValue;
    *device_ptr = nullptr;
    // Zero bytes succeed with the null stored above, which cudaFree() accepts, so such a pair of
    // calls works without an allocation. The same null is what the caller finds after a failed
    // allocation.
    if (size == 0) return cudaSuccess;
    const std::uint64_t device = gpu.memory().allocate(size);
    if (device == 0) return cudaErrorMemoryAllocation;
    *device_ptr = reinterpret_cast<void*>(device);
    return cudaSuccess;
  });
}

cudaError_t cudaFree(void* device_ptr) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    // Null is tested first, so freeing it succeeds without asking the memory table; an address
    // that the table can't release is an error.
    if (device_ptr == nullptr || gpu.memory().release(address_of(device_ptr))) return cudaSuccess;
    return cudaErrorInvalidValue;
  });
}

cudaError_t cudaMemset(void* device_ptr, int value, std::size_t count) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    // Returns ahead of the range check, so a zero count succeeds with any pointer. The copies
    // differ: they check their arguments first.
    if (count == 0) return cudaSuccess;
    if (!gpu.memory().holds(address_of(device_ptr), count)) return cudaErrorInvalidValue;
    void* host = sim::emu::device_to_host(address_of(device_ptr));
    // Runs on the default stream and not directly, so the fill takes its turn among the work
    // queued there.
    run_now(gpu, [host, value, count] { std::memset(host, value, count); });
    return cudaSuccess;
  });
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    HostCopy copy;
    if (cudaError_t e = resolve_copy(gpu, dst, src, count, kind, copy)) return e;
    // A zero count is still checked for direction and addresses, but queues nothing and so doesn't
    // wait for the default stream.
    if (count != 0) run_now(gpu, copy_work(copy));
    return cudaSuccess;
  });
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    HostCopy copy;
    if (cudaError_t e = resolve_copy(gpu, dst, src, count, kind, copy)) return e;
    // The work holds addresses, not data, so both ranges must stay valid until the stream has run
    // it. A zero count is queued too, which lets an invalid stream handle be reported.
    return queue_on(gpu, stream, copy_work(copy));
  });
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, std::size_t count,
                               std::size_t offset, cudaMemcpyKind kind) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    HostCopy copy;
    if (cudaError_t e = resolve_symbol_copy(gpu, symbol, offset, count, kind, true, src, copy))
      return e;
    // As in cudaMemcpy(), an empty copy is checked but not queued.
    if (count != 0) run_now(gpu, copy_work(copy));
    return cudaSuccess;
  });
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, std::size_t count,
                                      std::size_t offset, cudaMemcpyKind kind,
                                      cudaStream_t stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    HostCopy copy;
    if (cudaError_t e = resolve_symbol_copy(gpu, symbol, offset, count, kind, false, dst, copy))
      return e;
    // As in cudaMemcpyAsync(), `dst` must stay valid until the stream has run the copy.
    return queue_on(gpu, stream, copy_work(copy));
  });
}

cudaError_t cudaGetSymbolAddress(void** device_ptr, const void* symbol) {
  return answer(__func__, [&](sim::Gpu&) {
    if (device_ptr == nullptr) return cudaErrorInvalidValue;
    void* device = nullptr;
    // Offset 0 and count 0 fit a global of any size, so this amounts to the lookup and the address
    // translation.
    if (cudaError_t e = symbol_range(symbol, 0, 0, device)) return e;
    *device_ptr = device;
    return cudaSuccess;
  });
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (stream == nullptr) return cudaErrorInvalidValue;
    *stream = gpu.streams().create();
    return cudaSuccess;
  });
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    return gpu.streams().destroy(stream) ? cudaSuccess : cudaErrorInvalidResourceHandle;
  });
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    // The shared pointer keeps the stream object alive during the wait, even if another thread
    // destroys the handle meanwhile.
    const std::shared_ptr<sim::GpuStream> s = gpu.streams().find(stream);
    if (!s) return cudaErrorInvalidResourceHandle;
    // The queued count is read once, before the wait, so work that other threads add later isn't
    // part of the target.
    s->wait_for(s->queued());
    return cudaSuccess;
  });
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    const std::shared_ptr<sim::GpuStream> s = gpu.streams().find(stream);
    if (!s) return cudaErrorInvalidResourceHandle;
    // answer() passes "not ready" on without recording it, so polling leaves the last error alone.
    return s->idle() ? cudaSuccess : cudaErrorNotReady;
  });
}

cudaError_t cudaDeviceSynchronize() {
  return answer(__func__, [&](sim::Gpu& gpu) {
    gpu.streams().synchronize();
    return cudaSuccess;
  });
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    // Checked before the attributes are looked up, so that an unregistered address doesn't reach
    // the table.
    if (kernel_of(func) == nullptr) return cudaErrorInvalidDeviceFunction;
    return gpu.locked([&](sim::GpuState& s) {
      sim::KernelAttributes& a = s.attributes_of(func);
      switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize:
          // The upper bound is the opt-in size, not the plain per-block one. The value stored here
          // is the limit that cudaLaunchKernel() holds a launch to.
          if (value < 0 || value > s.facts.shared_memory_per_block_optin)
            return cudaErrorInvalidValue;
          a.max_dynamic_shared = value;
          return cudaSuccess;
        case cudaFuncAttributePreferredSharedMemoryCarveout:
          // A percentage from 0 to 100, or -1 for no preference.
          if (value < -1 || value > 100) return cudaErrorInvalidValue;
          a.carveout = value;
          return cudaSuccess;
      }
      // Reached for an attribute without a case above; nothing has been stored then.
      return cudaErrorInvalidValue;
    });
  });
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    if (attr == nullptr) return cudaErrorInvalidValue;
    if (kernel_of(func) == nullptr) return cudaErrorInvalidDeviceFunction;
    gpu.locked([&](sim::GpuState& s) {
      const sim::KernelAttributes& a = s.attributes_of(func);
      // Emulated kernels keep their shared data in the launch's dynamic shared memory.
      *attr = {0, a.max_dynamic_shared, a.carveout};
    });
    return cudaSuccess;
  });
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                             std::size_t shared_mem, cudaStream_t stream) {
  return answer(__func__, [&](sim::Gpu& gpu) {
    const sim::GpuKernel* kernel = kernel_of(func);
    if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
    if (!launch_shape_valid(grid, block)) return cudaErrorInvalidConfiguration;
    // Taken as a copy under the lock, so a change of the attribute after this point affects later
    // launches and not this one.
    const int max_shared =
        gpu.locked([&](sim::GpuState& s) { return s.attributes_of(func).max_dynamic_shared; });
    // A kernel's limit must be raised before a launch that needs more: with 4096 set, asking for
    // 4097 bytes fails. The setter refuses negative values, which the cast would turn into a huge
    // limit.
    if (shared_mem > static_cast<std::size_t>(max_shared)) return cudaErrorInvalidValue;
    // Bound during the call and not in the queued work, because `args` usually points to locals of
    // the caller that may be gone when the stream gets there. An empty function means that the
    // arguments could not be bound.
    std::function<void()> bound = kernel->bind(args);
    if (!bound) return cudaErrorInvalidValue;
    const sim::emu::Dim3 g{grid.x, grid.y, grid.z};
    const sim::emu::Dim3 b{block.x, block.y, block.z};
    // The work owns the bound kernel and copies of the shape, so it depends on none of this call's
    // locals.
    return queue_on(gpu, stream, [bound = std::move(bound), g, b, shared_mem] {
      sim::run_grid(bound, g, b, shared_mem);
    });
  });
}

cudaError_t cudaGetLastError() {
  // Bypasses answer(), which would start the runtime, turn a missing GPU into an error and record
  // the result again. A code from the fault knob is returned with the stored error left in place.
  if (int code = sim::gpu().use_call(__func__)) return static_cast<cudaError_t>(code);
  // Reading also clears: after one failure the first call returns it and the second returns
  // success.
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

const char* cudaGetErrorString(cudaError_t error) {
  // Returns string literals, which the caller must not free. A value that matches no case, such as
  // an arbitrary code from a fault knob, falls through to the text after the switch.
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInitializationError:
      return "initialization error";
    case cudaErrorInvalidConfiguration:
      return "invalid launch configuration";
    case cudaErrorInvalidSymbol:
      return "invalid device symbol";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction";
    case cudaErrorMissingConfiguration:
      return "missing configuration";
    case cudaErrorInvalidDeviceFunction:
      return "invalid device function";
    case cudaErrorNoDevice:
      return "no GPU device";
    case cudaErrorInvalidDevice:
      return "invalid device number";
    case cudaErrorUnsupportedLimit:
      return "limit not supported";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorNotReady:
      return "device not ready";
    case cudaErrorIllegalAddress:
      return "illegal memory access in a kernel";
    case cudaErrorHostMemoryAlreadyRegistered:
      return "host memory already registered";
    case cudaErrorHostMemoryNotRegistered:
      return "host memory not registered";
    case cudaErrorLaunchFailure:
      return "kernel launch failure";
    case cudaErrorNotSupported:
      return "operation not supported";
    case cudaErrorUnknown:
      return "unknown error";
  }
  return "unrecognized error code";
}

}  // namespace plat
