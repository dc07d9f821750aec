#include "platform/sim/gpu/emulated_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sim::emu {
namespace {

thread_local const BlockContext* running_block = nullptr;
std::atomic<int> kernel_fault{0};

constexpr unsigned kSpinRounds = 4;
constexpr std::chrono::microseconds kLongestPause{1000};

}  // namespace

void set_current_block(const BlockContext* block) { running_block = block; }

void set_injected_fault(int code) { kernel_fault.store(code, std::memory_order_release); }

}  // namespace sim::emu

const plat::emu::BlockContext& plat::emu::current_block() {
  using sim::emu::running_block;
  if (running_block == nullptr) {
    std::fprintf(stderr, "emulated GPU: device code called outside a kernel launch\n");
    std::abort();
  }
  return *running_block;
}

void plat::emu::backoff_pause(unsigned round) {
  using sim::emu::kLongestPause;
  using sim::emu::kSpinRounds;
  if (round < kSpinRounds) {
    std::this_thread::yield();
    return;
  }
  const unsigned doublings = std::min(round - kSpinRounds, 10u);
  std::this_thread::sleep_for(std::min(std::chrono::microseconds(1u << doublings), kLongestPause));
}

int plat::emu::injected_fault() { return sim::emu::kernel_fault.load(std::memory_order_acquire); }
