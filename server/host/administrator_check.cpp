#include "server/host/administrator_check.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/win32_security.h"
#include "platform/win32_tcp_table.h"
#include "server/host/refusal_log_throttle.h"

namespace {

constexpr std::chrono::seconds kRefusalLogInterval{10};

std::atomic<int> management_port{0};

// One end of a connection as the TCP table keeps it: network byte order.
struct Endpoint {
  plat::DWORD address = 0;
  plat::DWORD port = 0;
};

// "ipv4:127.0.0.1:54321" or "ipv6:[::ffff:127.0.0.1]:54321"; nothing for any
// other text, an IPv6 peer among them (the API listens on IPv4 alone).
std::optional<Endpoint> peer_endpoint(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(peer.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  Endpoint endpoint{0, htons(static_cast<std::uint16_t>(port))};
  const std::string host = peer.substr(0, colon);
  if (host.rfind("ipv4:", 0) == 0)
    return inet_pton(AF_INET, host.c_str() + 5, &endpoint.address) == 1 ? std::optional(endpoint)
                                                                        : std::nullopt;
  in6_addr mapped{};
  if (host.rfind("ipv6:[", 0) != 0 || host.back() != ']' ||
      inet_pton(AF_INET6, host.substr(6, host.size() - 7).c_str(), &mapped) != 1 ||
      !IN6_IS_ADDR_V4MAPPED(&mapped))
    return std::nullopt;
  std::memcpy(&endpoint.address, mapped.s6_addr + 12, sizeof endpoint.address);
  return endpoint;
}

// The state and owner of the connection leaving `local` for `remote`; state
// 0 when there is none.
plat::MIB_TCPROW_OWNER_PID connection(const Endpoint& local, const Endpoint& remote) {
  plat::MIB_TCPROW_OWNER_PID row{0, local.address, local.port, remote.address, remote.port, 0};
  if (plat::GetTcpConnectionOwner(&row) != plat::NO_ERROR) row.dwState = 0;
  return row;
}

// The process that created the peer's end of one of our connections: the
// whole four-tuple is matched both ways, the peer's socket leaving from the
// peer for our listener and ours its mirror, so that another address on the
// same port names nobody else's socket. 0 when either end is missing or not
// established, or its owner cannot be told.
plat::DWORD peer_process(const Endpoint& peer) {
  const int port = management_port.load();
  if (port <= 0 || port > 65535) return 0;
  const Endpoint listener{htonl(INADDR_LOOPBACK), htons(static_cast<std::uint16_t>(port))};
  const plat::MIB_TCPROW_OWNER_PID theirs = connection(peer, listener);
  const plat::MIB_TCPROW_OWNER_PID ours = connection(listener, peer);
  if (theirs.dwState != plat::MIB_TCP_STATE_ESTAB || ours.dwState != plat::MIB_TCP_STATE_ESTAB)
    return 0;
  return theirs.dwOwningPid;
}

// Reads one kind of the token's facts; empty when it cannot.
std::vector<plat::BYTE> token_information(plat::HANDLE token,
                                          plat::TOKEN_INFORMATION_CLASS information_class) {
  plat::DWORD length = 0;
  plat::GetTokenInformation(token, information_class, nullptr, 0, &length);
  std::vector<plat::BYTE> facts(length);
  if (length == 0 ||
      !plat::GetTokenInformation(token, information_class, facts.data(), length, &length))
    facts.clear();
  return facts;
}

bool elevated(plat::HANDLE token) {
  const std::vector<plat::BYTE> facts = token_information(token, plat::TokenElevation);
  return facts.size() >= sizeof(plat::TOKEN_ELEVATION) &&
         reinterpret_cast<const plat::TOKEN_ELEVATION*>(facts.data())->TokenIsElevated != 0;
}

bool in_administrators(plat::HANDLE token) {
  plat::BYTE administrators[plat::SECURITY_MAX_SID_SIZE];
  plat::DWORD size = sizeof administrators;
  if (!plat::CreateWellKnownSid(plat::WinBuiltinAdministratorsSid, nullptr, administrators, &size))
    return false;
  const std::vector<plat::BYTE> facts = token_information(token, plat::TokenGroups);
  if (facts.empty()) return false;
  const auto* groups = reinterpret_cast<const plat::TOKEN_GROUPS*>(facts.data());
  const plat::SID_AND_ATTRIBUTES* group = groups->Groups;
  for (plat::DWORD i = 0; i < groups->GroupCount; ++i)
    if ((group[i].Attributes & plat::SE_GROUP_ENABLED) && plat::EqualSid(group[i].Sid, administrators))
      return true;
  return false;
}

// Who a process runs as: its account (the user SID's bytes, empty when its
// token cannot be read) and whether that makes it an administrator.
struct Caller {
  std::string account;
  bool administrator = false;
};

Caller caller_of(plat::HANDLE token) {
  Caller caller;
  const std::vector<plat::BYTE> user = token_information(token, plat::TokenUser);
  if (user.empty()) return caller;
  const plat::PSID sid = reinterpret_cast<const plat::TOKEN_USER*>(user.data())->User.Sid;
  const auto* sid_bytes = static_cast<const char*>(sid);
  caller.account.assign(sid_bytes, 8 + 4 * std::size_t{static_cast<unsigned char>(sid_bytes[1])});
  caller.administrator = plat::IsWellKnownSid(sid, plat::WinLocalSystemSid) ||
                         (elevated(token) && in_administrators(token));
  return caller;
}

Caller process_caller(plat::DWORD pid) {
  Caller caller;
  if (pid == 0) return caller;
  const plat::HANDLE process = plat::OpenProcess(plat::PROCESS_QUERY_LIMITED_INFORMATION, plat::FALSE, pid);
  if (!process) return caller;
  plat::HANDLE token = nullptr;
  if (plat::OpenProcessToken(process, plat::TOKEN_QUERY, &token)) {
    caller = caller_of(token);
    plat::CloseHandle(token);
  }
  plat::CloseHandle(process);
  return caller;
}

void log_refusal(const std::string& peer, plat::DWORD pid, const std::string& account) {
  static RefusalLogThrottle throttle(kRefusalLogInterval);
  std::uint64_t suppressed = 0;
  if (!throttle.admit(account, RefusalLogThrottle::Clock::now(), suppressed)) return;
  if (suppressed == 0)
    spdlog::warn("Refused a management call from {} (PID: {}): not an administrator", peer, pid);
  else
    spdlog::warn(
        "Refused a management call from {} (PID: {}): not an administrator ({} more refused "
        "since the last such line)",
        peer, pid, suppressed);
}

}  // namespace

void set_management_port(int port) { management_port.store(port); }

grpc::Status require_administrator(const grpc::ServerContextBase& context) {
  const std::string peer = context.peer();
  const std::optional<Endpoint> endpoint = peer_endpoint(peer);
  const plat::DWORD pid = endpoint ? peer_process(*endpoint) : 0;
  const Caller caller = process_caller(pid);
  if (caller.administrator) return grpc::Status::OK;
  log_refusal(peer, pid, caller.account);
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdministratorRequired);
}
