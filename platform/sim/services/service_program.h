// The service control manager starting a service program: the image path of the
// service's record, run with the start marker in its environment, so that the
// program's StartServiceCtrlDispatcherW connects.
//
//   sim::ServiceProgram server;
//   if (sim::start_service_program("DravoServer", {"-p", "50100"}, server) == 0) ...
//   int code = server.wait();
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// A started service program. Destroying one that still runs kills it and reaps it.
class ServiceProgram {
 public:
  ServiceProgram() = default;
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;
  ServiceProgram(ServiceProgram&& other) noexcept;
  ServiceProgram& operator=(ServiceProgram&& other) noexcept;
  ~ServiceProgram();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Waits for the program to end: its exit status, 128 + the signal that ended
  // it, or -1 when nothing runs.
  int wait();
  // Lets the program run on unwatched (as the service control manager's own
  // start does); its process id. Nothing is killed or reaped afterwards.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  friend int start_service_program(std::string_view, const std::vector<std::string>&,
                                   ServiceProgram&);
  pid_t pid_ = -1;
};

// Splits an image path the way the service control manager reads it: a quoted or
// unquoted program, then arguments separated by blanks. A Windows path (with a
// drive letter) is mapped to its host path.
std::vector<std::string> image_command_line(std::string_view binary_path);

// Starts the installed service `name` with `extra_args` after the arguments of its
// image path. Like a service, the program has no console: its standard input,
// output and error are the null device. 0, -ENOENT when the service is not installed, -EINVAL for an empty
// image path, or the -errno of the start.
int start_service_program(std::string_view name, const std::vector<std::string>& extra_args,
                          ServiceProgram& program);

}  // namespace sim
