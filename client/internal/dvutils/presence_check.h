// The server presence check every checked verb runs before it looks at its arguments, and
// the connection a run hook makes for its own calls.
#pragma once

#include <memory>

#include "client/internal/cli/command.h"
#include "client/internal/dvapi/api_client.h"

namespace dravoctl::dvutils {

// Ping with a random seed: present only when the answer is the seed XOR PingAnswerMask.
// `refusal`, when given, gets why the port's holder was not asked (api::Dial).
bool CheckDravoServer(std::string* refusal = nullptr);
// The persistent pre-run hook of the checked verbs: the root's pre-run hook, the presence
// check ("DRAVO service is not running", 9, followed by ": <refusal>" when what holds the
// port is not the service) and the --format check (9).
MaybeError CommonCheck(cli::Command& command, const cli::Args& args);
// A run hook's own connection; when the dial fails (the server went away after the
// presence check) the command's result is "Failed to connect to DRAVO service" (14), followed
// by ": <refusal>" when what holds the port is not the service.
Result<std::shared_ptr<api::DravoAPIClient>> ConnectForRun(cli::Command& command);

}  // namespace dravoctl::dvutils
