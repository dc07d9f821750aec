// GetExtendedTcpTable from the Linux machine's own tables: the connections of
// /proc/net/tcp (this network namespace), each end's owner found by the socket
// inode among the open descriptors in /proc/<pid>/fd. An end whose process
// cannot be read has owner 0.
#include "platform/win32_tcp_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

DWORD network_port(unsigned port) {
  return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF);
}

struct LinuxEndpoint {
  DWORD address;
  unsigned port;
};

// One "address:port" of /proc/net/tcp or tcp6, where an address is the hex of
// each network-order word as the machine stores it, which is the value the table
// keeps. An IPv6 end counts only when it is IPv4-mapped (a dual-stack socket), as
// the platform lists those among the IPv4 connections.
bool parse_endpoint(const std::string& text, LinuxEndpoint& out) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string address = text.substr(0, colon);
  out.port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  if (address.size() == 8) {
    out.address = static_cast<DWORD>(std::strtoul(address.c_str(), nullptr, 16));
    return true;
  }
  if (address.size() != 32 || address.compare(0, 24, "0000000000000000FFFF0000") != 0) return false;
  out.address = static_cast<DWORD>(std::strtoul(address.substr(24).c_str(), nullptr, 16));
  return true;
}

void read_tcp_rows(const char* file, std::vector<LinuxTcpRow>& rows) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %63s %63s %2X %*s %*s %*s %*u %*u %lu", local, remote,
                    &state, &inode) != 4)
      continue;
    LinuxEndpoint l{}, r{};
    if (!parse_endpoint(local, l) || !parse_endpoint(remote, r)) continue;
    rows.push_back(
        {{mib_state(state), l.address, network_port(l.port), r.address, network_port(r.port), 0},
         inode});
  }
}

// The process holding each of `inodes` open, as far as /proc lets us see.
std::map<unsigned long, DWORD> socket_owners(const std::set<unsigned long>& inodes) {
  std::map<unsigned long, DWORD> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (owners.size() < inodes.size()) {
    const dirent* process = ::readdir(proc);
    if (!process) break;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(process->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[64] = {};
      const std::string link = fd_dir + "/" + fd->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode))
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
  read_tcp_rows("/proc/net/tcp", rows);
  read_tcp_rows("/proc/net/tcp6", rows);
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
