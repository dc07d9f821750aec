// The caller of each management connection, told once, when the connection is
// accepted and before any of its bytes are read, and kept with the connection
// for as long as gRPC holds it. A call is then judged by the connection it
// came on: gRPC names that connection only by the peer's address and port, and
// a peer that resets its connection frees them for another process's next
// one while gRPC still holds the first. So a call is tied to a caller only
// when exactly one held connection has its peer's address and port; a
// connection gRPC holds keeps its descriptor (its socket's identity, taken at
// the accept) until its transport and with it every call on it is gone.
// Connections of accounts other than administrators are bounded, so that no
// account can take the descriptors an administrator's connection needs, nor
// the guest server's memory: 64 per account (callers that cannot be told
// share one), and for all of them together 8, and half the process's
// descriptors, each of their connections counted as the three descriptors it
// takes with the guest relay's pair.
// Thread-safe.
//
//   std::optional<Caller> caller = connection_callers().Admit(fd);   // just accepted
//   if (!caller) ::close(fd);
//   std::optional<Caller> caller = connection_callers().Find(peer);   // in a call
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/annotated_mutex.h"
#include "server/host/caller_identity.h"

class ConnectionCallers {
 public:
  // Tells and records the caller of `fd`, a connection just accepted (a
  // caller not told when the connection's ends cannot be read); nothing (and
  // a warning, once per account in ten seconds) when its account holds its
  // share of connections already: the caller closes it.
  std::optional<Caller> Admit(int fd) DRAVO_EXCLUDES(mutex_);

  // The caller of the one held connection from `peer`; nothing when no held
  // connection or more than one comes from there.
  std::optional<Caller> Find(const Endpoint& peer) DRAVO_EXCLUDES(mutex_);

 private:
  struct Connection {
    int fd = -1;
    ino_t socket = 0;
    Caller caller;
  };
  using Connections = std::multimap<std::uint64_t, Connection>;

  // Whether `caller` may hold one more connection.
  bool RoomFor(const Caller& caller) DRAVO_REQUIRES(mutex_);
  // Whether `caller`'s account, or all accounts but administrators', hold
  // their share, counting the closed connections not yet forgotten.
  bool Full(const Caller& caller) DRAVO_REQUIRES(mutex_);
  // Drops the connections of `peer` that gRPC no longer holds.
  void ForgetClosed(std::uint64_t peer) DRAVO_REQUIRES(mutex_);
  // Drops every connection gRPC no longer holds.
  void ForgetAllClosed() DRAVO_REQUIRES(mutex_);

  AnnotatedMutex mutex_;
  Connections connections_ DRAVO_GUARDED_BY(mutex_);
  std::size_t held_at_last_sweep_ DRAVO_GUARDED_BY(mutex_) = 0;
};

// The peer as gRPC names it: "ipv4:127.0.0.1:40000".
std::string grpc_peer_name(const Endpoint& peer);

// The process's one registry, which the management listener fills.
ConnectionCallers& connection_callers();
