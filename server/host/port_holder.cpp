/*
 * Looks for a listener on the port in the TCP table, first on loopback and then on the wildcard
 * address, and logs the first owner found.
 */
#include "server/host/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include <spdlog/spdlog.h>

#include "platform/win32_tcp_table.h"

void log_port_holder(int port) {
  // The table row takes the port in network byte order; the log lines use the original number.
  const auto wire_port = htons(static_cast<std::uint16_t>(port));
  for (const plat::DWORD address : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
    // A listener's row has no remote end.
    plat::MIB_TCPROW_OWNER_PID row{0, address, wire_port, 0, 0, 0};
    if (plat::GetTcpConnectionOwner(&row) == plat::NO_ERROR &&
        row.dwState == plat::MIB_TCP_STATE_LISTEN) {
      spdlog::error("127.0.0.1:{} is held by PID {}", port, row.dwOwningPid);
      return;
    }
  }
  spdlog::error("Cannot tell who holds 127.0.0.1:{}", port);
}
