/*
 * Prints the dots from a thread of its own: Tick waits on a condition variable for up to a second
 * per dot, and Stop sets the flag, wakes it and joins.
 */
#include "client/internal/subcmd/create/progress_dots.h"

#include <chrono>
#include <cstdio>

namespace dravoctl::subcmd {

ProgressDots::ProgressDots(bool quiet) {
  if (!quiet) ticker_ = std::thread([this] { Tick(); });
}

void ProgressDots::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
    std::fputc('.', stdout);
    std::fflush(stdout);
  }
}

void ProgressDots::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  // Not joinable when quiet or already stopped, so the destructor may call Stop again.
  if (ticker_.joinable()) ticker_.join();
}

}  // namespace dravoctl::subcmd
