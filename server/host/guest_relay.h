// Carries the connections of accounts other than administrators to the guest
// server, on one thread of its own: each client connection is paired with a
// local socket whose other end the guest server takes, and the client's bytes
// pass only once `Http2FrameGuard` has checked them, so a header block that
// never ends reaches gRPC no further than the guard's bound. Each direction
// buffers at most kRelayBufferBytes; a side that does not read stops the
// other. Either side's end, or a refused byte, closes both. Thread-safe.
//
//   GuestRelay relay;                     // a wake pipe; ok() when it has one
//   relay.Start();
//   const int server_end = relay.Add(client, "ipv4:127.0.0.1:40000", caller);
//   if (server_end >= 0) hand it to the guest server;
//   relay.Stop();                         // closes every carried connection
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "server/host/caller_identity.h"
#include "server/host/http2_frame_guard.h"

class GuestRelay {
 public:
  static constexpr std::size_t kRelayBufferBytes = 64 * 1024;

  GuestRelay();
  ~GuestRelay();
  GuestRelay(const GuestRelay&) = delete;
  GuestRelay& operator=(const GuestRelay&) = delete;

  bool ok() const { return wake_read_ >= 0; }
  // Takes `client` (closed when it cannot be carried) and returns the other
  // end of its pair for the guest server, or -1. `peer` and `caller` are
  // recorded under the pair's name (relayed_callers.h) while it is carried.
  int Add(int client, const std::string& peer, const Caller& caller) DRAVO_EXCLUDES(mutex_);
  void Start();
  // Joins the thread and closes every carried connection; safe to repeat.
  void Stop() DRAVO_EXCLUDES(mutex_);

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::string name;
    Http2FrameGuard guard;
    std::string to_server;
    std::string to_client;
  };

  void Run();
  // Moves what each side has ready; false once the link is over.
  bool Pump(Link& link, short client_events, short server_events);
  void Close(Link& link);
  void Wake();

  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
  AnnotatedMutex mutex_;
  bool stopping_ DRAVO_GUARDED_BY(mutex_) = false;
  std::uint64_t next_name_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<Link>> added_ DRAVO_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Link>> links_;  // the thread's own
};
