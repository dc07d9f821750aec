// A server that `dravo-sim start-service` started, as the service control
// manager starts one: not the test's child, so neither a destructor of the
// test's nor the kernel ends it with the test. The guard kills it when the
// test ends, on every path (a failed assertion included).
//
//   host_test::StartedService service;
//   ASSERT_TRUE(service.Adopt(Hands({"start-service", "dravoserver", "-p", "50200"})));
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "server/host/tests/server_process.h"

namespace host_test {

class StartedService {
 public:
  StartedService() = default;
  ~StartedService() { Kill(); }
  StartedService(const StartedService&) = delete;
  StartedService& operator=(const StartedService&) = delete;

  // Takes the process id the tool printed; false when it printed none.
  bool Adopt(const std::string& printed) {
    char* end = nullptr;
    const long pid = std::strtol(printed.c_str(), &end, 10);
    if (end == printed.c_str() || pid <= 0) return false;
    pid_ = static_cast<pid_t>(pid);
    return true;
  }

  bool Ended() const { return pid_ <= 0 || process_ended(pid_); }
  void Kill() {
    if (!Ended()) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace host_test
