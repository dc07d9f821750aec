// The owner of one TCP connection of this network namespace, from one exact
// query to the kernel's socket diagnostics over a socket kept open: the socket's uid, which stays
// with the socket whoever holds its descriptors (account_process.h). No
// process's descriptors are read, so the answer costs the same however many
// sockets or descriptors other processes hold.
#include "platform/win32_tcp_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>

#include "platform/annotated_mutex.h"
#include "platform/sim/machine/account_process.h"

namespace plat {
namespace {

// Linux's connection states (1 ESTABLISHED ... 11 CLOSING) as MIB_TCP_STATE values.
DWORD mib_state(unsigned linux_state) {
  static constexpr DWORD states[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10};
  return linux_state < std::size(states) ? states[linux_state] : 0;
}

// An inet_diag end as an IPv4 word: AF_INET's own, or an IPv4-mapped IPv6
// end of a dual-stack socket; false for any other IPv6 end.
bool ipv4_address(std::uint8_t family, const std::uint32_t (&address)[4], DWORD& out) {
  if (family == AF_INET) {
    out = address[0];
    return true;
  }
  out = address[3];
  return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
}

// Whether the kernel's answer is the connection asked about: a lookup that
// finds no connection falls back to a socket listening on the local port.
bool same_connection(const inet_diag_msg& found, const MIB_TCPROW_OWNER_PID& row) {
  DWORD local = 0, remote = 0;
  return ipv4_address(found.idiag_family, found.id.idiag_src, local) &&
         ipv4_address(found.idiag_family, found.id.idiag_dst, remote) && local == row.dwLocalAddr &&
         remote == row.dwRemoteAddr && found.id.idiag_sport == (row.dwLocalPort & 0xFFFF) &&
         found.id.idiag_dport == (row.dwRemotePort & 0xFFFF);
}

// The process's one diagnostics socket, opened at first use and kept: a
// lookup needs no descriptor of its own, so one still answers when the
// process's descriptors have run out. Each exchange holds the mutex, so the
// answer read is the one to the query sent.
class DiagnosticsSocket {
 public:
  static DiagnosticsSocket& get() {
    static DiagnosticsSocket socket;
    return socket;
  }

  bool query(const MIB_TCPROW_OWNER_PID& row, inet_diag_msg& found) DRAVO_EXCLUDES(mutex_);

 private:
  AnnotatedMutex mutex_;
  int sock_ DRAVO_GUARDED_BY(mutex_) = -1;
  std::uint32_t sequence_ DRAVO_GUARDED_BY(mutex_) = 0;
};

// Asks for the one socket of the four-tuple; false when there is none. The
// IPv4 lookup finds dual-stack sockets of IPv4-mapped ends too.
bool DiagnosticsSocket::query(const MIB_TCPROW_OWNER_PID& row, inet_diag_msg& found) {
  AnnotatedLock lock(mutex_);
  if (sock_ < 0) sock_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (sock_ < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++sequence_;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_src[0] = row.dwLocalAddr;
  query.request.id.idiag_dst[0] = row.dwRemoteAddr;
  query.request.id.idiag_sport = static_cast<std::uint16_t>(row.dwLocalPort);
  query.request.id.idiag_dport = static_cast<std::uint16_t>(row.dwRemotePort);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(sock_, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) return false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {  // an answer to an earlier, abandoned exchange is passed over
    const ssize_t length = ::recv(sock_, buffer, sizeof buffer, 0);
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer);
    if (length <= 0 || !NLMSG_OK(message, static_cast<unsigned>(length))) return false;
    if (message->nlmsg_seq != query.header.nlmsg_seq) continue;
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return false;
    found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    return same_connection(found, row);
  }
}

}  // namespace

DWORD GetTcpConnectionOwner(MIB_TCPROW_OWNER_PID* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  inet_diag_msg found{};
  if (!DiagnosticsSocket::get().query(*row, found)) return ERROR_NOT_FOUND;
  row->dwState = mib_state(found.idiag_state);
  // No inode: a socket no process holds any more (closing, or not yet
  // accepted), whose uid says nothing of who speaks through it.
  row->dwOwningPid = found.idiag_inode == 0 ? 0 : sim::account_process_id(found.idiag_uid);
  return NO_ERROR;
}

}  // namespace plat
