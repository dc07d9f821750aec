// The waits and the clock of the drive code, which tests replace so that
// retries and time-outs run without real waiting:
//
//   set_drive_clock({.sleep_seconds = [](int) {}, .now_seconds = &fake_now, .worker_pass_ms = 1});
//
// The functions are read atomically on every use; the S.M.A.R.T. workers of
// live drives pick a change up at their next pass.
#pragma once

#include <cstdint>

struct DriveClock {
  void (*sleep_seconds)(int seconds);   // the one-second waits between retries
  std::int64_t (*now_seconds)();        // the S.M.A.R.T. worker's monotonic clock
  int worker_pass_ms;                   // how long the worker waits between passes
};

// The steady clock, real sleeps and one-second passes.
DriveClock default_drive_clock();
void set_drive_clock(const DriveClock& clock);

void drive_sleep_seconds(int seconds);
std::int64_t drive_now_seconds();
int drive_worker_pass_ms();
