/*
 * Holds what the consistency-check verbs share: CCVerb builds a verb around its noun, and CCCall
 * connects, makes one call and prints its outcome.
 */
#include "client/internal/subcmd/cc/cc_call.h"

#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

MaybeError CCCall(cli::Command& cmd, const CCMethod& call) {
  // A failed connection returns before OutputCommandResult is reached.
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  dvapi::Void reply;
  // The temporary context lives until the end of this statement, so its pointer stays valid
  // throughout the call.
  const grpc::Status status =
      call(*client.value, api::CallContext(api::CallDeadline()).get(), &reply);
  const MaybeError error = status.ok() ? MaybeError() : api::StatusError(status);
  // Runs on success too, with an empty error.
  dvoutput::OutputCommandResult(cmd, error);
  return error;
}

std::unique_ptr<cli::Command> CCVerb(const std::string& name, const std::string& short_help,
                                     const std::string& example,
                                     std::unique_ptr<cli::Command> noun) {
  auto verb = std::make_unique<cli::Command>(name);
  verb->short_help = short_help;
  verb->long_help = short_help + ".";
  verb->example = example;
  verb->persistent_pre_run = dvutils::CommonCheck;
  verb->AddCommand(std::move(noun));
  return verb;
}

}  // namespace dravoctl::subcmd
