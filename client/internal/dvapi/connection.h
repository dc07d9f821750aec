// The connection to the server on the local host.
//
// SetPort runs once (ApplyGlobalFlags) before any run hook. Each GetAPIClient dials a new
// connection, blocking until it is ready or 3 seconds have passed; a command keeps its
// client for its run and the connection ends with it.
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
// A client on a new, ready connection, or null when the dial did not succeed in time.
std::shared_ptr<DravoAPIClient> GetAPIClient();

}  // namespace dravoctl::api
