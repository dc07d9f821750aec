// Who made the far end of one of our TCP connections, as the platform's
// owning-PID table tells it: the peer's socket, which leaves from the peer's
// address and port towards ours and whose mirror is our own, names the process
// that created it, and that process's token says whether it is LocalSystem or
// an elevated member of Administrators. Thread-safe; every call looks afresh.
//
//   const Caller caller = connection_caller(local, peer);
//   if (caller.administrator) ...
#pragma once

#include <string>

#include "platform/win32_types.h"

// One end of a TCP connection as the platform's table keeps it: network byte order.
struct Endpoint {
  plat::DWORD address = 0;
  plat::DWORD port = 0;
};

// The account at the far end of a connection: its process (0 when the
// connection or its owner cannot be found), the token's user SID bytes
// (empty when the token cannot be read) and whether it is an administrator.
struct Caller {
  plat::DWORD pid = 0;
  std::string account;
  bool administrator = false;

  bool told() const { return pid != 0 && !account.empty(); }
};

// The caller at the far end of our connection from `local` to `peer`: both
// ends must be established, the peer's leaving from `peer` for `local` and
// ours its mirror, so that another address on the same port names nobody.
Caller connection_caller(const Endpoint& local, const Endpoint& peer);
