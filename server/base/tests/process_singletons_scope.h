// For tests that build process-wide singletons: creates the singleton lock and
// the shutdown cleaner, as the entry point does, and runs the cleaner when the
// scope ends.
#pragma once

#include <gtest/gtest.h>

#include "server/base/process_singletons.h"

namespace base_test {

class ProcessSingletonsScope {
 public:
  ProcessSingletonsScope() { EXPECT_EQ(create_process_singletons(), 0); }
  ~ProcessSingletonsScope() { release_process_singletons(); }
  ProcessSingletonsScope(const ProcessSingletonsScope&) = delete;
  ProcessSingletonsScope& operator=(const ProcessSingletonsScope&) = delete;
};

}  // namespace base_test
