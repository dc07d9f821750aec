#include "server/host/caller_identity.h"

#include <cstddef>
#include <vector>

#include "platform/win32_security.h"
#include "platform/win32_tcp_table.h"

namespace {

// The state and owner of the connection leaving `local` for `remote`; state
// 0 when there is none.
plat::MIB_TCPROW_OWNER_PID connection(const Endpoint& local, const Endpoint& remote) {
  plat::MIB_TCPROW_OWNER_PID row{0, local.address, local.port, remote.address, remote.port, 0};
  if (plat::GetTcpConnectionOwner(&row) != plat::NO_ERROR) row.dwState = 0;
  return row;
}

// The process that created the peer's end; 0 when either end is missing or
// not established, or its owner cannot be told. Our row's owner is not
// compared with this process: our listener's address and port cannot be held
// by another socket, so its mirror is ours.
plat::DWORD peer_process(const Endpoint& local, const Endpoint& peer) {
  const plat::MIB_TCPROW_OWNER_PID theirs = connection(peer, local);
  const plat::MIB_TCPROW_OWNER_PID ours = connection(local, peer);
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

void read_token(plat::HANDLE token, Caller& caller) {
  const std::vector<plat::BYTE> user = token_information(token, plat::TokenUser);
  if (user.empty()) return;
  const plat::PSID sid = reinterpret_cast<const plat::TOKEN_USER*>(user.data())->User.Sid;
  const auto* sid_bytes = static_cast<const char*>(sid);
  caller.account.assign(sid_bytes, 8 + 4 * std::size_t{static_cast<unsigned char>(sid_bytes[1])});
  caller.administrator = plat::IsWellKnownSid(sid, plat::WinLocalSystemSid) ||
                         (elevated(token) && in_administrators(token));
}

}  // namespace

Caller connection_caller(const Endpoint& local, const Endpoint& peer) {
  Caller caller;
  caller.pid = peer_process(local, peer);
  if (caller.pid == 0) return caller;
  const plat::HANDLE process =
      plat::OpenProcess(plat::PROCESS_QUERY_LIMITED_INFORMATION, plat::FALSE, caller.pid);
  if (!process) return caller;
  plat::HANDLE token = nullptr;
  if (plat::OpenProcessToken(process, plat::TOKEN_QUERY, &token)) {
    read_token(token, caller);
    plat::CloseHandle(token);
  }
  plat::CloseHandle(process);
  return caller;
}
