// Who may manage the server: the management API listens on 127.0.0.1 without
// transport security, so a call is tied to its caller through the machine's
// TCP connections: the peer's socket, which leaves from the peer's address and
// port towards our listener and whose mirror is our own, names the process
// that created it, and that process's token must be LocalSystem or an elevated
// member of Administrators. Thread-safe; every call looks afresh.
//
//   set_management_port(port);   // once the API listens on 127.0.0.1:port
//   if (grpc::Status refused = require_administrator(*context); !refused.ok()) return refused;
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

inline constexpr const char* kAdministratorRequired = "Administrator privileges required";

// The port on 127.0.0.1 that every checked connection reaches. Until it is
// set, every call is refused.
void set_management_port(int port);

// OK for an administrator's call; PERMISSION_DENIED "Administrator privileges
// required" for anyone else, and for a caller that cannot be found. A refusal
// is logged as a warning with the caller's PID, once per account in ten seconds
// with the count of the account's refusals left out since its last line.
grpc::Status require_administrator(const grpc::ServerContextBase& context);
