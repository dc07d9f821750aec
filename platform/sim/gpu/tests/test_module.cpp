/*
 * Host functions that play the part of GPU kernels, with the device globals they use. The emulated
 * GPU runs a kernel body once per block, so a body loops over its threads itself where it needs
 * them. Pointers arrive as device addresses and are translated before use. Registration happens
 * during static initialization, before any test can launch.
 */
#include "platform/sim/gpu/tests/test_module.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/gpu/module_registration.h"

namespace gpu_test {
namespace {

template <class T>
T* host(T* device_pointer) {
  return static_cast<T*>(
      sim::emu::device_to_host(reinterpret_cast<std::uintptr_t>(device_pointer)));
}

}  // namespace

std::uint32_t table[kTableWords];
unsigned char pool[kPoolBytes];

void fill(std::uint32_t* out, std::uint32_t value) {
  const sim::emu::BlockContext& b = sim::emu::current_block();
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * (b.index.x + 1)));
  // Block 2 of 64 threads writes words 128 to 191.
  for (unsigned t = 0; t < b.block.x; ++t) host(out)[b.index.x * b.block.x + t] = value;
}

void append_tag(std::uint64_t log, std::uint32_t tag, std::uint32_t delay_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  auto* l = static_cast<TagLog*>(sim::emu::device_to_host(log));
  // fetch_add returns the old count, so each append gets its own slot; the log has room for 16.
  l->tags[std::atomic_ref(l->count).fetch_add(1)] = tag;
}

void read_table(std::uint32_t* out) {
  for (std::size_t i = 0; i < kTableWords; ++i) host(out)[i] = table[i];
}

void serve(Control* control, std::uint32_t first_beat) {
  Control* c = host(control);
  const unsigned beat = first_beat + sim::emu::current_block().index.x;
  // round climbs to 16 and stays there, which bounds the value given to the back-off.
  for (unsigned round = 0; std::atomic_ref(c->stop).load() == 0; round += round < 16) {
    std::atomic_ref(c->beats[beat]).fetch_add(1);
    // Only a nonzero fault is stored, and the loop goes on until stop is set.
    if (int fault = sim::emu::injected_fault()) std::atomic_ref(c->error).store(fault);
    sim::emu::backoff_pause(round);
  }
}

namespace {

// Must stay above registered: initialization within a file follows the order of definition, and
// the registrations need this handle.
const int module = sim::emu::register_module("gpu_test", {});

template <auto Kernel>
bool add_kernel(const char* name) {
  sim::emu::register_kernel(module, reinterpret_cast<const void*>(Kernel), name,
                            &sim::emu::bind_kernel<Kernel>);
  return true;
}

// The comma expressions turn each global's registration into true, so the chain carries on.
[[maybe_unused]] const bool registered =
    add_kernel<&fill>("fill") && add_kernel<&append_tag>("append_tag") &&
    add_kernel<&read_table>("read_table") && add_kernel<&serve>("serve") &&
    (sim::emu::register_global(module, table, "table", sizeof table), true) &&
    (sim::emu::register_global(module, pool, "pool", sizeof pool), true);

}  // namespace

}  // namespace gpu_test
