// Small calls over the generated stubs for the demo and the end-to-end
// tests, where dravoctl has no command for them: wait until the server
// answers Ping, and read the first resource-change notice.
#pragma once

#include <chrono>
#include <string>

#include "dravoapi_async.pb.h"

// Pings "127.0.0.1:<port>" until the answer is right or `limit` has passed.
bool wait_for_ping(int port, std::chrono::milliseconds limit);

// Opens ListenResourceChange and waits up to `limit` for its first notice.
bool first_change_notice(int port, std::chrono::milliseconds limit,
                         dvapi::ResourceChangeInfo* notice);

// The notice's kinds as "DRAVO_PD DRAVO_DG ...".
std::string change_notice_text(const dvapi::ResourceChangeInfo& notice);
