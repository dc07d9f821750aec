// The owner of one IPv4 TCP connection, as the IP helper's owning-PID table
// (TCP_TABLE_OWNER_PID_ALL) names it: the process that created the socket.
// The table lists every connection of the machine; the one caller asks about
// a single connection, so the boundary answers for the row it names and no
// other (on the platform: the table read and searched for that row).
//
//   plat::MIB_TCPROW_OWNER_PID row{0, local_addr, local_port, remote_addr, remote_port, 0};
//   if (plat::GetTcpConnectionOwner(&row) == plat::NO_ERROR &&
//       row.dwState == plat::MIB_TCP_STATE_ESTAB) use(row.dwOwningPid);
#pragma once

#include "platform/win32_types.h"

namespace plat {

inline constexpr DWORD MIB_TCP_STATE_LISTEN = 2;
inline constexpr DWORD MIB_TCP_STATE_ESTAB = 5;

// Addresses and ports in network byte order; a port in the low 16 bits.
struct MIB_TCPROW_OWNER_PID {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
};
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == 24);

// Finds the connection whose four-tuple (local and remote address and port)
// `row` holds and fills in its dwState and dwOwningPid, 0 when its owner
// cannot be told. NO_ERROR; ERROR_NOT_FOUND when there is no such connection;
// ERROR_INVALID_PARAMETER for a null row.
DWORD GetTcpConnectionOwner(MIB_TCPROW_OWNER_PID* row);

}  // namespace plat
