#include "server/host/connection_callers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <iterator>

namespace {

// Beyond the connections held at the last sweep, how many closed ones may
// wait to be forgotten; sweeping at twice as many keeps the cost of a sweep
// shared among the accepts that made it due.
constexpr std::size_t kSweepSlack = 64;

std::uint64_t key(const Endpoint& peer) {
  return (std::uint64_t{peer.address} << 16) | (peer.port & 0xFFFF);
}

// The socket a descriptor names; 0 when it names none.
ino_t socket_of(int fd) {
  struct stat facts {};
  return ::fstat(fd, &facts) == 0 && S_ISSOCK(facts.st_mode) ? facts.st_ino : 0;
}

// gRPC closes a connection's descriptor only once its transport is gone; a
// descriptor reused since names another socket.
template <typename Connection>
bool held(const Connection& connection) {
  return socket_of(connection.fd) == connection.socket;
}

bool endpoint_of(int fd, bool peer, Endpoint& endpoint) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0 || address.sin_family != AF_INET) return false;
  endpoint = {address.sin_addr.s_addr, address.sin_port};
  return true;
}

}  // namespace

void ConnectionCallers::Admit(int fd) {
  Endpoint local, peer;
  if (!endpoint_of(fd, false, local) || !endpoint_of(fd, true, peer)) return;
  const ino_t socket = socket_of(fd);
  if (socket == 0) return;
  Connection connection{fd, socket, connection_caller(local, peer)};
  // The lookup named whichever connection had these addresses then; a socket
  // still connected afterwards was connected throughout, so it was this one.
  // A reset one frees them for another process's connection at once.
  Endpoint still;
  if (!endpoint_of(fd, true, still)) connection.caller = Caller{};
  AnnotatedLock lock(mutex_);
  ForgetClosed(key(peer));
  connections_.emplace(key(peer), connection);
  if (connections_.size() > 2 * held_at_last_sweep_ + kSweepSlack) ForgetAllClosed();
}

std::optional<Caller> ConnectionCallers::Find(const Endpoint& peer) {
  AnnotatedLock lock(mutex_);
  ForgetClosed(key(peer));
  const auto [first, last] = connections_.equal_range(key(peer));
  if (std::distance(first, last) != 1) return std::nullopt;
  return first->second.caller;
}

void ConnectionCallers::ForgetClosed(std::uint64_t peer) {
  const auto [first, last] = connections_.equal_range(peer);
  for (auto it = first; it != last;)
    it = held(it->second) ? std::next(it) : connections_.erase(it);
}

void ConnectionCallers::ForgetAllClosed() {
  for (auto it = connections_.begin(); it != connections_.end();)
    it = held(it->second) ? std::next(it) : connections_.erase(it);
  held_at_last_sweep_ = connections_.size();
}

ConnectionCallers& connection_callers() {
  static ConnectionCallers registry;
  return registry;
}
