// GetExtendedTcpTable from the Linux machine's own tables: the TCP sockets of
// this network namespace from the kernel's socket diagnostics, each end's owner
// found by the socket inode among the open descriptors in /proc/<pid>/fd. An
// end whose process cannot be read has owner 0.
#include "platform/win32_tcp_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace plat {
namespace {

struct LinuxTcpRow {
  MIB_TCPROW_OWNER_PID row;
  unsigned long inode;
};

// Linux's connection states (1 ESTABLISHED ... 11 CLOSING) as MIB_TCP_STATE values.
DWORD mib_state(unsigned linux_state) {
  static constexpr DWORD states[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10};
  return linux_state < std::size(states) ? states[linux_state] : 0;
}

// An inet_diag end as the table keeps it: the IPv4 word in network order, or
// nothing for an IPv6 end that is not IPv4-mapped (the platform lists the
// mapped ends of dual-stack sockets among the IPv4 connections).
bool ipv4_address(std::uint8_t family, const std::uint32_t (&address)[4], DWORD& out) {
  if (family == AF_INET) {
    out = address[0];
    return true;
  }
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
  out = address[3];
  return family == AF_INET6 && mapped;
}

// Asks the kernel's socket diagnostics for every TCP socket of one family in
// this network namespace; /proc/net/tcp says the same but costs milliseconds on
// a machine with a large connection table.
void read_tcp_rows(std::uint8_t family, std::vector<LinuxTcpRow>& rows) {
  const int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (sock < 0) return;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  if (::send(sock, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
    ::close(sock);
    return;
  }
  alignas(nlmsghdr) char buffer[16384];
  for (bool done = false; !done;) {
    const ssize_t length = ::recv(sock, buffer, sizeof buffer, 0);
    if (length <= 0) break;
    int left = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      DWORD local = 0, remote = 0;
      if (!ipv4_address(socket_info->idiag_family, socket_info->id.idiag_src, local) ||
          !ipv4_address(socket_info->idiag_family, socket_info->id.idiag_dst, remote))
        continue;
      rows.push_back({{mib_state(socket_info->idiag_state), local, socket_info->id.idiag_sport,
                       remote, socket_info->id.idiag_dport, 0},
                      socket_info->idiag_inode});
    }
  }
  ::close(sock);
}

std::string link_target(const std::string& link) {
  char target[64] = {};
  return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// The process holding each of `inodes` open, as far as /proc lets us see. Only
// processes of this network namespace can hold its sockets, so the others'
// descriptors are not read.
std::map<unsigned long, DWORD> socket_owners(const std::set<unsigned long>& inodes) {
  std::map<unsigned long, DWORD> owners;
  const std::string network = link_target("/proc/self/ns/net");
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (owners.size() < inodes.size()) {
    const dirent* process = ::readdir(proc);
    if (!process) break;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(process->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    const std::string process_dir = std::string("/proc/") + process->d_name;
    if (link_target(process_dir + "/ns/net") != network) continue;
    const std::string fd_dir = process_dir + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds)) {
      const std::string target = link_target(fd_dir + "/" + fd->d_name);
      unsigned long inode = 0;
      if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode))
        owners.emplace(inode, static_cast<DWORD>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

DWORD GetExtendedTcpTable(LPVOID table, DWORD* size, BOOL, ULONG address_family,
                          TCP_TABLE_CLASS table_class, ULONG) {
  if (!size || address_family != ADDRESS_FAMILY_INET || table_class != TCP_TABLE_OWNER_PID_ALL)
    return ERROR_INVALID_PARAMETER;
  std::vector<LinuxTcpRow> rows;
  read_tcp_rows(AF_INET, rows);
  read_tcp_rows(AF_INET6, rows);
  const DWORD needed = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                                          rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  if (!table || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::set<unsigned long> inodes;
  for (const LinuxTcpRow& r : rows)
    if (r.inode != 0) inodes.insert(r.inode);  // 0: a closed end no process holds
  const std::map<unsigned long, DWORD> owners = socket_owners(inodes);
  auto* bytes = static_cast<BYTE*>(table);
  const DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(bytes, &count, sizeof count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto owner = owners.find(rows[i].inode);
    rows[i].row.dwOwningPid = owner == owners.end() ? 0 : owner->second;
    std::memcpy(bytes + offsetof(MIB_TCPTABLE_OWNER_PID, table) + i * sizeof rows[i].row,
                &rows[i].row, sizeof rows[i].row);
  }
  *size = needed;
  return NO_ERROR;
}

}  // namespace plat
