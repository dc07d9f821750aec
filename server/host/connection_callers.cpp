#include "server/host/connection_callers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <iterator>
#include <string>

#include <spdlog/spdlog.h>

#include "server/host/refusal_log_throttle.h"

namespace {

// Beyond the connections held at the last sweep, how many closed ones may
// wait to be forgotten; sweeping at twice as many keeps the cost of a sweep
// shared among the accepts that made it due.
constexpr std::size_t kSweepSlack = 64;
constexpr std::size_t kConnectionsPerAccount = 64;
// All other accounts' connections together, held at once: each costs the
// guest server some 4 to 5 MB under unfinished messages, whatever its quota;
// eight keep them well within 64 MB.
constexpr std::size_t kGuestConnections = 8;
// Another account's connection takes three descriptors: its own and the
// guest relay's pair (guest_relay.h).
constexpr std::size_t kDescriptorsPerGuestConnection = 3;
constexpr std::chrono::seconds kRefusalLogInterval{10};

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void log_refused_connection(const Endpoint& peer, const Caller& caller) {
  static RefusalLogThrottle throttle(kRefusalLogInterval);
  std::uint64_t suppressed = 0;
  if (!throttle.admit(caller.account, RefusalLogThrottle::Clock::now(), suppressed)) return;
  const std::string who = fmt::format("{} (PID: {})", grpc_peer_name(peer), caller.pid);
  if (suppressed == 0)
    spdlog::warn("Refused a management connection from {}: its account holds its share", who);
  else
    spdlog::warn(
        "Refused a management connection from {}: its account holds its share ({} more refused "
        "since the last such line)",
        who, suppressed);
}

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

std::string grpc_peer_name(const Endpoint& peer) {
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.address, address, sizeof address);
  return fmt::format("ipv4:{}:{}", address, ntohs(static_cast<std::uint16_t>(peer.port)));
}

std::optional<Caller> ConnectionCallers::Admit(int fd) {
  Endpoint local, peer;
  if (!endpoint_of(fd, false, local) || !endpoint_of(fd, true, peer)) return Caller{};
  const ino_t socket = socket_of(fd);
  if (socket == 0) return Caller{};
  Connection connection{fd, socket, connection_caller(local, peer)};
  // The lookup named whichever connection had these addresses then; a socket
  // still connected afterwards was connected throughout, so it was this one.
  // A reset one frees them for another process's connection at once.
  Endpoint still;
  if (!endpoint_of(fd, true, still)) connection.caller = Caller{};
  AnnotatedLock lock(mutex_);
  ForgetClosed(key(peer));
  if (!RoomFor(connection.caller)) {
    log_refused_connection(peer, connection.caller);
    return std::nullopt;
  }
  connections_.emplace(key(peer), connection);
  if (connections_.size() > 2 * held_at_last_sweep_ + kSweepSlack) ForgetAllClosed();
  return connection.caller;
}

bool ConnectionCallers::RoomFor(const Caller& caller) {
  if (caller.administrator || !Full(caller)) return true;
  ForgetAllClosed();  // only when full: the count may still hold closed ones
  return !Full(caller);
}

bool ConnectionCallers::Full(const Caller& caller) {
  std::size_t own = 0, others = 0;
  for (const auto& [peer, held] : connections_) {
    if (held.caller.administrator) continue;
    ++others;
    own += held.caller.account == caller.account;
  }
  return own >= kConnectionsPerAccount || others >= kGuestConnections ||
         others * kDescriptorsPerGuestConnection >= descriptor_limit() / 2;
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
