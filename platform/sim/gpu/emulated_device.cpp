#include "platform/sim/gpu/emulated_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/sim/spin_poll.h"

namespace sim::emu {
namespace {

thread_local const BlockContext* running_block = nullptr;
std::atomic<int> kernel_fault{0};

constexpr std::chrono::microseconds kShortestPause{1};
constexpr std::chrono::microseconds kLongestPause{1000};
constexpr int kIdleShare = 8;  // a pause sleeps this share of the idle spell so far

// When the block's idle spell began (its round 0).
thread_local std::chrono::steady_clock::time_point idle_since;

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

// A block out of work first polls again at once (a short spin, bounded by the
// spin budget), then sleeps for an eighth of the time it has been idle, from
// 1 us up to the longest pause: a wait for I/O in flight overshoots by little,
// and a block idle for long sleeps as long as before.
void plat::emu::backoff_pause(unsigned round) {
  using namespace sim::emu;
  const auto now = std::chrono::steady_clock::now();
  if (round == 0) idle_since = now;
  const auto idle = now - idle_since;
  if (idle < sim::kTimedSpinBudget) {
    sim::spin_pause();
    return;
  }
  const auto pause = std::chrono::duration_cast<std::chrono::microseconds>(idle / kIdleShare);
  std::this_thread::sleep_for(std::clamp(pause, kShortestPause, kLongestPause));
}

int plat::emu::injected_fault() { return sim::emu::kernel_fault.load(std::memory_order_acquire); }
