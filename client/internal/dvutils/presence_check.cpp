/*
 * Finds out whether the service answers before a command goes on, and words the failure when it
 * does not. CommonCheck keeps no connection from its ping; ConnectForRun dials anew for the
 * command's own calls, so the service can be gone between the two. The failures worded here go
 * through OutputFailure, so they have already been shown when the caller gets them.
 */
#include "client/internal/dvutils/presence_check.h"

#include <chrono>
#include <random>

#include "client/internal/cli/settings.h"
#include "client/internal/dvapi/connection.h"
#include "client/internal/dvoutput/command_result.h"
#include "proto/ping_answer_mask.h"

namespace dravoctl::dvutils {

namespace {

// ": <refusal>" after a failure's text, nothing without one.
std::string WithRefusal(const std::string& refusal) {
  return refusal.empty() ? "" : ": " + refusal;
}

}  // namespace

bool CheckDravoServer(std::string* refusal) {
  api::Dial dial = api::DialAPIClient();
  // Set before the client is tested, so a caller's old text is replaced whether or not the dial
  // worked.
  if (refusal) *refusal = dial.refusal;
  const std::shared_ptr<api::DravoAPIClient> client = std::move(dial.client);
  if (!client) return false;
  const auto deadline = std::chrono::system_clock::now() + api::kPingTimeout;
  std::mt19937 random(
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  dvapi::PingRequest request;
  request.set_seed(static_cast<std::uint32_t>(random()));
  dvapi::PingReply reply;
  auto context = api::CallContext(deadline);
  const grpc::Status status = client->Ping(context.get(), request, &reply);
  // An OK status is not enough, as something else could hold the port: a seed of 0, for example,
  // must come back as PingAnswerMask itself.
  return status.ok() && reply.seed() == (request.seed() ^ dvapi::PingAnswerMask);
}

MaybeError CommonCheck(cli::Command& command, const cli::Args& args) {
  const cli::Command& root = command.Root();
  // An error of the root's hook is returned as it is, with no output here and before the dial.
  if (root.persistent_pre_run)
    if (MaybeError err = root.persistent_pre_run(command, args)) return err;
  std::string refusal;
  if (!CheckDravoServer(&refusal))
    return dvoutput::OutputFailure(command, dvoutput::GeneralError("DRAVO service is not running{}",
                                                                   WithRefusal(refusal)));
  const std::string format = cli::Settings::Global().GetString("format");
  // Checked after the ping, so a bad format goes unmentioned while the service is away.
  if (format != "json" && format != "default")
    return dvoutput::OutputFailure(
        command, dvoutput::GeneralError("output format '{}' not supported", format));
  return std::nullopt;
}

Result<std::shared_ptr<api::DravoAPIClient>> ConnectForRun(cli::Command& command) {
  api::Dial dial = api::DialAPIClient();
  if (dial.client) return dial.client;
  return dvoutput::OutputFailure(
      command, dvoutput::UnavailableError("Failed to connect to DRAVO service{}",
                                          WithRefusal(dial.refusal)));
}

}  // namespace dravoctl::dvutils
