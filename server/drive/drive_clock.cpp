/*
 * Routes the drive code's waits and time readings through three separate atomics, which
 * set_drive_clock replaces one after another, so a thread that reads during a change can meet the
 * new sleep together with the old clock.
 */
#include "server/drive/drive_clock.h"

#include <atomic>

#include "server/base/state_names.h"
#include "server/hw/sys/system_utils.h"

namespace {

void real_sleep(int seconds) { sleep_seconds(static_cast<unsigned>(seconds)); }

std::atomic<void (*)(int)> sleep_function{&real_sleep};
std::atomic<std::int64_t (*)()> now_function{&monotonic_seconds};
std::atomic<int> worker_pass{1000};

}  // namespace

DriveClock default_drive_clock() { return {&real_sleep, &monotonic_seconds, 1000}; }

void set_drive_clock(const DriveClock& clock) {
  sleep_function = clock.sleep_seconds;
  now_function = clock.now_seconds;
  worker_pass = clock.worker_pass_ms;
}

void drive_sleep_seconds(int seconds) { sleep_function.load()(seconds); }
std::int64_t drive_now_seconds() { return now_function.load()(); }
int drive_worker_pass_ms() { return worker_pass.load(); }
