/*
 * Decides whether the process at the far end of a connected socket may be talked to, giving an
 * empty string for yes and a reason otherwise. The socket's two addresses are looked up in the TCP
 * table with the ends swapped, which yields the peer's row and so its process ID. That process's
 * token is then tested: LocalSystem passes at once, another account only when elevated and with
 * Administrators enabled. A step that fails counts as a refusal, so a lookup error never lets a
 * connection through.
 */
#include "client/internal/dvapi/server_end_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/win32_security.h"
#include "platform/win32_tcp_table.h"

namespace dravoctl::api {

namespace {

using namespace std::chrono_literals;

// One end of a connection as the TCP table keeps it: network byte order.
struct End {
  plat::DWORD address = 0;
  plat::DWORD port = 0;
};

bool connection_ends(int fd, End& ours, End& theirs) {
  sockaddr_in local{}, remote{};
  socklen_t local_size = sizeof local, remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
      local.sin_family != AF_INET || remote.sin_family != AF_INET)
    return false;
  ours = {local.sin_addr.s_addr, local.sin_port};
  theirs = {remote.sin_addr.s_addr, remote.sin_port};
  return true;
}

plat::MIB_TCPROW_OWNER_PID row_of(const End& local, const End& remote) {
  plat::MIB_TCPROW_OWNER_PID row{0, local.address, local.port, remote.address, remote.port, 0};
  // A failed lookup leaves state 0, which far_end_owner takes as not yet established and tries
  // again.
  if (plat::GetTcpConnectionOwner(&row) != plat::NO_ERROR) row.dwState = 0;
  return row;
}

// The owner of the far end once both ends are established and the far one is accepted (no
// process holds it before); 0 when that has not come by the deadline.
plat::DWORD far_end_owner(const End& ours, const End& theirs,
                          std::chrono::steady_clock::time_point deadline) {
  // The pause doubles from 1 ms up to a cap of 50 ms: 1, 2, 4, 8, 16, 32, 50, 50. The table is
  // read before the deadline is looked at, so even an expired deadline gets one try.
  for (auto pause = 1ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms)) {
    // This row is the connection seen from the server's side: its local end is their address and
    // its remote end is ours.
    const plat::MIB_TCPROW_OWNER_PID far = row_of(theirs, ours);
    const plat::MIB_TCPROW_OWNER_PID near = row_of(ours, theirs);
    if (far.dwState == plat::MIB_TCP_STATE_ESTAB && near.dwState == plat::MIB_TCP_STATE_ESTAB &&
        far.dwOwningPid != 0)
      return far.dwOwningPid;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(pause);
  }
}

std::vector<plat::BYTE> token_facts(plat::HANDLE token, plat::TOKEN_INFORMATION_CLASS kind) {
  plat::DWORD length = 0;
  // The first call has no buffer and only reports the length needed; the second fills the buffer.
  // An empty result means that either step failed. The SIDs in the structures lie in this same
  // buffer, so callers keep it alive while they compare them.
  plat::GetTokenInformation(token, kind, nullptr, 0, &length);
  std::vector<plat::BYTE> facts(length);
  if (length == 0 || !plat::GetTokenInformation(token, kind, facts.data(), length, &length))
    facts.clear();
  return facts;
}

bool holds_enabled_administrators(plat::HANDLE token) {
  plat::BYTE administrators[plat::SECURITY_MAX_SID_SIZE];
  plat::DWORD size = sizeof administrators;
  const std::vector<plat::BYTE> groups = token_facts(token, plat::TokenGroups);
  if (groups.empty() ||
      !plat::CreateWellKnownSid(plat::WinBuiltinAdministratorsSid, nullptr, administrators, &size))
    return false;
  const auto* list = reinterpret_cast<const plat::TOKEN_GROUPS*>(groups.data());
  return std::any_of(list->Groups, list->Groups + list->GroupCount,
                     [&](const plat::SID_AND_ATTRIBUTES& group) {
                       // The token of an administrator who is not elevated still lists the group,
                       // but for denial only, so membership counts only with the enabled flag.
                       return (group.Attributes & plat::SE_GROUP_ENABLED) &&
                              plat::EqualSid(group.Sid, administrators);
                     });
}

bool service_token(plat::HANDLE token) {
  const std::vector<plat::BYTE> user = token_facts(token, plat::TokenUser);
  if (user.empty()) return false;
  if (plat::IsWellKnownSid(reinterpret_cast<const plat::TOKEN_USER*>(user.data())->User.Sid,
                           plat::WinLocalSystemSid))
    return true;
  const std::vector<plat::BYTE> elevation = token_facts(token, plat::TokenElevation);
  return elevation.size() >= sizeof(plat::TOKEN_ELEVATION) &&
         reinterpret_cast<const plat::TOKEN_ELEVATION*>(elevation.data())->TokenIsElevated != 0 &&
         holds_enabled_administrators(token);
}

bool service_process(plat::DWORD pid) {
  const plat::HANDLE process =
      plat::OpenProcess(plat::PROCESS_QUERY_LIMITED_INFORMATION, plat::FALSE, pid);
  if (!process) return false;
  plat::HANDLE token = nullptr;
  // The token is judged while its handle is open; a process whose token cannot be opened counts as
  // not the service.
  const bool service = plat::OpenProcessToken(process, plat::TOKEN_QUERY, &token) && service_token(token);
  if (token) plat::CloseHandle(token);
  plat::CloseHandle(process);
  return service;
}

}  // namespace

std::string ServerEndRefusal(int fd, std::chrono::steady_clock::time_point deadline) {
  End ours, theirs;
  if (!connection_ends(fd, ours, theirs)) return "cannot tell who holds the server's port";
  // The port is kept in network byte order, so ntohs turns it back for the message.
  const std::string port = fmt::format("127.0.0.1:{}", ntohs(static_cast<std::uint16_t>(theirs.port)));
  const plat::DWORD pid = far_end_owner(ours, theirs, deadline);
  if (pid == 0) return fmt::format("cannot tell who holds {}", port);
  if (service_process(pid)) return "";
  return fmt::format("{} is held by PID {}, which is neither LocalSystem nor an administrator",
                     port, pid);
}

}  // namespace dravoctl::api
