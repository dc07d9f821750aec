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

const BlockContext& current_block() {
  if (running_block == nullptr) {
    std::fprintf(stderr, "emulated GPU: device code called outside a kernel launch\n");
    std::abort();
  }
  return *running_block;
}

void set_current_block(const BlockContext* block) { running_block = block; }

void backoff_pause(unsigned round) {
  if (round < kSpinRounds) {
    std::this_thread::yield();
    return;
  }
  const unsigned doublings = std::min(round - kSpinRounds, 10u);
  std::this_thread::sleep_for(std::min(std::chrono::microseconds(1u << doublings), kLongestPause));
}

int injected_fault() { return kernel_fault.load(std::memory_order_acquire); }

void set_injected_fault(int code) { kernel_fault.store(code, std::memory_order_release); }

}  // namespace sim::emu
