// Fault knobs for the GPU's platform calls: a named call fails on its n-th use from now on with
// a given result code, once. Every CUDA runtime, driver API and NVML call of platform/ consults
// this table first, by its own name. Thread-safe.
//
//   sim::gpu().fail_call("cudaHostRegister", 2, plat::cudaErrorMemoryAllocation);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/annotated_mutex.h"

namespace sim {

class GpuCallFaults {
 public:
  // 0, or -22 for a name that is no GPU platform call or an n of 0.
  int arm(std::string_view call, unsigned nth_use, int code);
  // Counts one use of `call`: the code to fail it with, or 0 to let it run.
  int use(std::string_view call);
  void clear();

 private:
  struct Armed {
    unsigned uses_left;  // the failing use is the one that brings this to 0
    int code;
  };
  AnnotatedMutex mutex_;
  std::map<std::string, Armed, std::less<>> armed_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim
