// The progress of a long management call: a "." on standard output once a second until
// Stop, unless quiet. Stop returns only when the ticker has ended, so no dot follows what
// the command prints next.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dravoctl::subcmd {

class ProgressDots {
 public:
  explicit ProgressDots(bool quiet);
  ~ProgressDots() { Stop(); }
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  void Stop();

 private:
  void Tick();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  std::thread ticker_;    // joined by Stop
};

}  // namespace dravoctl::subcmd
