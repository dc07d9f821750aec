// Who may manage the server: the management API listens on 127.0.0.1 without
// transport security, so a call is tied to its caller through the connection
// it came on, whose caller was told when it was accepted
// (connection_callers.h, caller_identity.h): LocalSystem or an elevated member
// of Administrators may. Thread-safe.
//
//   if (grpc::Status refused = require_administrator(*context); !refused.ok()) return refused;
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

inline constexpr const char* kAdministratorRequired = "Administrator privileges required";
inline constexpr const char* kCallerUnknown = "Cannot tell who is calling";

// OK for an administrator's call; PERMISSION_DENIED "Administrator privileges
// required" for anyone else; UNAVAILABLE "Cannot tell who is calling" when the
// call's connection or its caller cannot be told (a retry may be told). A
// refusal is logged as a warning with the caller's PID, once per account in
// ten seconds with the count of the account's refusals left out since its
// last line.
grpc::Status require_administrator(const grpc::ServerContextBase& context);
