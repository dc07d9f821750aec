// The machine's IPv4 TCP connections with the process that owns each end
// (the IP helper's owning-PID table).
//
//   DWORD size = 0;
//   plat::GetExtendedTcpTable(nullptr, &size, FALSE, plat::ADDRESS_FAMILY_INET,
//                             plat::TCP_TABLE_OWNER_PID_ALL, 0);   // ERROR_INSUFFICIENT_BUFFER
//   std::vector<BYTE> buffer(size);
//   plat::GetExtendedTcpTable(buffer.data(), &size, FALSE, plat::ADDRESS_FAMILY_INET,
//                             plat::TCP_TABLE_OWNER_PID_ALL, 0);
#pragma once

#include "platform/win32_types.h"

namespace plat {

// AF_INET, which the C library defines as a macro.
inline constexpr ULONG ADDRESS_FAMILY_INET = 2;

enum TCP_TABLE_CLASS : DWORD {
  TCP_TABLE_OWNER_PID_ALL = 5,
};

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

struct MIB_TCPTABLE_OWNER_PID {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_PID table[1];
};
static_assert(sizeof(MIB_TCPTABLE_OWNER_PID) == 28);

// Fills `table` with every connection when *size is large enough (NO_ERROR);
// otherwise sets *size to the bytes needed and answers ERROR_INSUFFICIENT_BUFFER.
// Only ADDRESS_FAMILY_INET and TCP_TABLE_OWNER_PID_ALL are offered here.
DWORD GetExtendedTcpTable(LPVOID table, DWORD* size, BOOL order, ULONG address_family,
                          TCP_TABLE_CLASS table_class, ULONG reserved);

}  // namespace plat
