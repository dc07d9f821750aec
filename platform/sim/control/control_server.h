// The machine's control socket: a running process with the simulated machine
// (the server, which opens the storage driver; a test) serves `dravo-sim` on
// <root>/control.sock, each request on a thread of its own, so that a long
// vd-write holds up neither an unplug nor a query sent meanwhile; the server
// object owns and joins them all (control_protocol.h has the line protocol).
//
//   std::string error;
//   auto server = sim::ControlServer::start(sim::root_dir(), handler, &error);
//
// The handler gets the request's words and the answer's output lines, and
// returns the empty text for success, else what went wrong.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class ControlServer {
 public:
  using Handler =
      std::function<std::string(const std::vector<std::string>& words, std::vector<std::string>& out)>;

  // Null with `error` when the socket cannot be served (another live process
  // serves that root; a stale socket file is replaced).
  static std::unique_ptr<ControlServer> start(const std::filesystem::path& root, Handler handler,
                                              std::string* error);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(std::filesystem::path socket_file, int listener, int stop_read, int stop_write,
                Handler handler);
  void run();
  void answer(int connection);
  // Joins the threads whose request was answered; all of them with `all`.
  void join_answered(bool all);

  struct Answering {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  const std::filesystem::path socket_file_;
  const int listener_;
  const int stop_read_;
  const int stop_write_;
  const Handler handler_;
  std::list<Answering> answering_;  // the run thread's own
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace sim
