#include "client/internal/dvutils/presence_check.h"

#include <chrono>
#include <random>

#include "client/internal/cli/settings.h"
#include "client/internal/dvapi/connection.h"
#include "client/internal/dvoutput/command_result.h"
#include "proto/ping_answer_mask.h"

namespace dravoctl::dvutils {

bool CheckDravoServer() {
  const std::shared_ptr<api::DravoAPIClient> client = api::GetAPIClient();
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
  return status.ok() && reply.seed() == (request.seed() ^ dvapi::PingAnswerMask);
}

MaybeError CommonCheck(cli::Command& command, const cli::Args& args) {
  const cli::Command& root = command.Root();
  if (root.persistent_pre_run)
    if (MaybeError err = root.persistent_pre_run(command, args)) return err;
  if (!CheckDravoServer())
    return dvoutput::OutputFailure(command, dvoutput::GeneralError("DRAVO service is not running"));
  const std::string format = cli::Settings::Global().GetString("format");
  if (format != "json" && format != "default")
    return dvoutput::OutputFailure(
        command, dvoutput::GeneralError("output format '{}' not supported", format));
  return std::nullopt;
}

Result<std::shared_ptr<api::DravoAPIClient>> ConnectForRun(cli::Command& command) {
  std::shared_ptr<api::DravoAPIClient> client = api::GetAPIClient();
  if (client) return client;
  return dvoutput::OutputFailure(command,
                                 dvoutput::UnavailableError("Failed to connect to DRAVO service"));
}

}  // namespace dravoctl::dvutils
