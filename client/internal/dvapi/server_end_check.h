// Whether the far end of a connection to the server's port is the DRAVO service. The API
// listens on 127.0.0.1 without transport security, so while the service is down any local
// account may take its port, answer like it and read what the commands send (SED keys among
// it). Before a request goes out, the platform names the process that holds the far end of
// the very connection the request would take (the server's accepted socket, whose mirror is
// ours), and its token must be LocalSystem or an elevated member of Administrators, as the
// service asks of its own callers.
//
//   if (std::string refusal = ServerEndRefusal(fd, deadline); !refusal.empty()) ...
#pragma once

#include <chrono>
#include <string>

namespace dravoctl::api {

// Empty when the far end of the connected socket `fd` belongs to LocalSystem or an
// administrator; otherwise why not, naming the port and its holder's PID. A server that has
// not yet accepted the connection (no process holds its end) is waited for until `deadline`.
std::string ServerEndRefusal(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace dravoctl::api
