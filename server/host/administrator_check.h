// Who may manage the server: the management API listens on 127.0.0.1 without
// transport security, so a call is tied to its caller through the machine's TCP
// table (the peer's loopback port to the process that owns it), and that
// process's token must be LocalSystem or an elevated member of Administrators.
// Thread-safe; every call looks afresh.
//
//   if (grpc::Status refused = require_administrator(*context); !refused.ok()) return refused;
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

inline constexpr const char* kAdministratorRequired = "Administrator privileges required";

// OK for an administrator's call; PERMISSION_DENIED "Administrator privileges
// required" (logged as a warning with the caller's PID) for anyone else, and for
// a caller that cannot be found.
grpc::Status require_administrator(const grpc::ServerContextBase& context);
