// One management call whose outcome is the command's result line alone (no record, no
// page): edits, deletes of settings, consistency-check control, replace.
//
//   return ResultLineCall<dvapi::Void>(cmd, [&](auto& c, auto* ctx, auto* reply) {
//     return c.CCSetPolicy(ctx, request, reply);
//   });
#pragma once

#include <functional>

#include "client/internal/dvapi/api_client.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::subcmd {

template <class Reply>
MaybeError ResultLineCall(
    cli::Command& cmd,
    const std::function<grpc::Status(api::DravoAPIClient&, grpc::ClientContext*, Reply*)>& call) {
  const auto client = dvutils::ConnectForRun(cmd);
  if (!client.ok()) return client.error;
  Reply reply;
  const grpc::Status status = call(*client.value, api::CallContext(api::CallDeadline()).get(), &reply);
  const MaybeError error = status.ok() ? MaybeError() : api::StatusError(status);
  dvoutput::OutputCommandResult(cmd, error);
  return error;
}

}  // namespace dravoctl::subcmd
