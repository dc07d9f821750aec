// Who holds the management port when the server cannot listen on it: the
// listening socket on 127.0.0.1, or on every address, as the TCP table names
// it. Another account that took the port while the service was down would
// otherwise go unnamed.
//
//   if (!listening) log_port_holder(port);
#pragma once

// Logs, as an error, the PID of the process that listens on the port, or that
// it cannot be told.
void log_port_holder(int port);
