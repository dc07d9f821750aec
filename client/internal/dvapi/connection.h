// The connection to the server on the local host.
//
// SetPort runs once (ApplyGlobalFlags) before any run hook. Each GetAPIClient dials a new
// connection, blocking until it is ready or 3 seconds have passed, and talks on it only when
// the DRAVO service holds its far end (server_end_check.h); a command keeps its client for
// its run. The connections stay open until the process ends (ExitProcess): the RPC
// library's channel teardown may never return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/internal/dvapi/api_client.h"

namespace dravoctl::api {

// Refuses a port outside 1..65535; otherwise the server address becomes "127.0.0.1:<port>".
MaybeError SetPort(std::int32_t port);
// Empty until SetPort has accepted a port.
const std::string& ServerAddress();
// A dial's outcome: the client, or none and, when something other than the DRAVO service
// holds the port, why it is not talked to (empty when nothing answered in time).
struct Dial {
  std::shared_ptr<DravoAPIClient> client;
  std::string refusal;
};
Dial DialAPIClient();
// DialAPIClient's client: null when there is none.
std::shared_ptr<DravoAPIClient> GetAPIClient();

}  // namespace dravoctl::api
