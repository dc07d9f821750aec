/*
 * Decides for each management call whether its caller may go on. The peer text from gRPC is either
 * parsed into an IPv4 endpoint and looked up among the accepted connections, or matched as a relay
 * socket and looked up among the relayed callers. The caller found there decides the status, and a
 * call without a known caller is refused too. Both kinds of refusal pass through one shared
 * throttle before they are logged.
 */
#include "server/host/administrator_check.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "server/host/caller_identity.h"
#include "server/host/connection_callers.h"
#include "server/host/refusal_log_throttle.h"
#include "server/host/relayed_callers.h"

namespace {

constexpr std::chrono::seconds kRefusalLogInterval{10};

// "ipv4:127.0.0.1:54321"; nothing for any other text (the API listens on
// IPv4 alone).
std::optional<Endpoint> peer_endpoint(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos || peer.rfind("ipv4:", 0) != 0) return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(peer.c_str() + colon + 1, &end, 10);
  // An empty port parses as 0 and an overflowing one as the largest unsigned long, so both end
  // here.
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  // The port goes into network byte order, the order in which inet_pton writes the address.
  Endpoint endpoint{0, htons(static_cast<std::uint16_t>(port))};
  if (inet_pton(AF_INET, peer.substr(5, colon - 5).c_str(), &endpoint.address) != 1)
    return std::nullopt;
  return endpoint;
}

// One line per account and interval; callers that cannot be told share the
// empty account, which no SID is.
bool admit_line(const std::string& account, std::uint64_t& suppressed) {
  // One throttle for the whole process, built on the first refusal; a throttle per call would have
  // no earlier lines to count against.
  static RefusalLogThrottle throttle(kRefusalLogInterval);
  return throttle.admit(account, RefusalLogThrottle::Clock::now(), suppressed);
}

void log_refusal(const std::string& peer, plat::DWORD pid, const std::string& account) {
  std::uint64_t suppressed = 0;
  if (!admit_line(account, suppressed)) return;
  if (suppressed == 0)
    spdlog::warn("Refused a management call from {} (PID: {}): not an administrator", peer, pid);
  else
    spdlog::warn(
        "Refused a management call from {} (PID: {}): not an administrator ({} more refused "
        "since the last such line)",
        peer, pid, suppressed);
}

// Unknown callers share one throttle entry, so the count given here can include calls from other
// peers.
void log_unknown_caller(const std::string& peer) {
  std::uint64_t suppressed = 0;
  if (!admit_line("", suppressed)) return;
  if (suppressed == 0)
    spdlog::warn("Cannot tell who made a management call from {}", peer);
  else
    spdlog::warn("Cannot tell who made a management call from {} ({} more since the last such line)",
                 peer, suppressed);
}

// The caller of a connection the guest relay carries, which gRPC names by
// the relay's socket; `peer` becomes the client's own address.
std::optional<Caller> relayed_caller(std::string& peer) {
  constexpr std::string_view kRelayed = "unix-abstract:";
  if (peer.rfind(kRelayed, 0) != 0) return std::nullopt;
  // The text after the prefix is the key of the lookup. `peer` is overwritten only once a caller
  // is found; otherwise the log shows the socket's name.
  std::optional<RelayedCaller> relayed = relayed_callers().Find(peer.substr(kRelayed.size()));
  if (!relayed) return std::nullopt;
  peer = relayed->peer;
  return relayed->caller;
}

}  // namespace

grpc::Status require_administrator(const grpc::ServerContextBase& context) {
  std::string peer = context.peer();
  const std::optional<Endpoint> endpoint = peer_endpoint(peer);
  // Only one of the two lookups runs: an IPv4 peer without a record is not tried as a relayed one.
  // relayed_caller may change `peer`, which the log lines below then use.
  const std::optional<Caller> caller =
      endpoint ? connection_callers().Find(*endpoint) : relayed_caller(peer);
  if (caller && caller->administrator) return grpc::Status::OK;
  // A record may exist without its caller having been told; that counts as unknown, so the client
  // gets UNAVAILABLE and not a final denial.
  if (!caller || !caller->told()) {
    log_unknown_caller(peer);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, kCallerUnknown);
  }
  log_refusal(peer, caller->pid, caller->account);
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdministratorRequired);
}
