#include "server/host/administrator_check.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/win32_security.h"
#include "platform/win32_tcp_table.h"

namespace {

// The port of a peer text "ipv4:127.0.0.1:54321" or "ipv6:[::ffff:127.0.0.1]:54321".
std::optional<plat::DWORD> peer_port(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long port = std::strtoul(peer.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return static_cast<plat::DWORD>(port);
}

plat::DWORD host_port(plat::DWORD network_port) {
  return ((network_port & 0xFF) << 8) | ((network_port >> 8) & 0xFF);
}

std::vector<plat::MIB_TCPROW_OWNER_PID> tcp_rows() {
  std::vector<plat::BYTE> buffer;
  plat::DWORD size = 0;
  plat::DWORD rc = plat::ERROR_INSUFFICIENT_BUFFER;
  while (rc == plat::ERROR_INSUFFICIENT_BUFFER) {  // the table may grow between the calls
    buffer.resize(size);
    rc = plat::GetExtendedTcpTable(buffer.data(), &size, plat::FALSE, plat::ADDRESS_FAMILY_INET,
                                   plat::TCP_TABLE_OWNER_PID_ALL, 0);
  }
  std::vector<plat::MIB_TCPROW_OWNER_PID> rows;
  if (rc != plat::NO_ERROR) {
    spdlog::warn("GetExtendedTcpTable failed: {}", rc);
    return rows;
  }
  plat::DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  rows.resize(count);
  std::memcpy(rows.data(), buffer.data() + offsetof(plat::MIB_TCPTABLE_OWNER_PID, table),
              count * sizeof(plat::MIB_TCPROW_OWNER_PID));
  return rows;
}

// The process at the peer's end of one of our connections: its row leaves from
// the peer's port, and the row of the far end, leaving from the port it reaches,
// belongs to this process. 0 when there is none.
plat::DWORD peer_process(plat::DWORD port) {
  const std::vector<plat::MIB_TCPROW_OWNER_PID> rows = tcp_rows();
  const plat::DWORD self = plat::GetCurrentProcessId();
  for (const plat::MIB_TCPROW_OWNER_PID& peer : rows) {
    if (peer.dwState != plat::MIB_TCP_STATE_ESTAB || host_port(peer.dwLocalPort) != port) continue;
    for (const plat::MIB_TCPROW_OWNER_PID& ours : rows)
      if (ours.dwOwningPid == self && ours.dwLocalPort == peer.dwRemotePort &&
          ours.dwRemotePort == peer.dwLocalPort && ours.dwLocalAddr == peer.dwRemoteAddr)
        return peer.dwOwningPid;
  }
  return 0;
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

bool local_system(plat::HANDLE token) {
  const std::vector<plat::BYTE> user = token_information(token, plat::TokenUser);
  if (user.empty()) return false;
  const auto* record = reinterpret_cast<const plat::TOKEN_USER*>(user.data());
  return plat::IsWellKnownSid(record->User.Sid, plat::WinLocalSystemSid);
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

bool administrator_process(plat::DWORD pid) {
  const plat::HANDLE process = plat::OpenProcess(plat::PROCESS_QUERY_LIMITED_INFORMATION, plat::FALSE, pid);
  if (!process) return false;
  plat::HANDLE token = nullptr;
  bool allowed = false;
  if (plat::OpenProcessToken(process, plat::TOKEN_QUERY, &token)) {
    allowed = local_system(token) || (elevated(token) && in_administrators(token));
    plat::CloseHandle(token);
  }
  plat::CloseHandle(process);
  return allowed;
}

}  // namespace

grpc::Status require_administrator(const grpc::ServerContextBase& context) {
  const std::optional<plat::DWORD> port = peer_port(context.peer());
  const plat::DWORD pid = port ? peer_process(*port) : 0;
  if (pid != 0 && administrator_process(pid)) return grpc::Status::OK;
  spdlog::warn("Refused a management call from {} (PID: {}): not an administrator",
               context.peer(), pid);
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdministratorRequired);
}
