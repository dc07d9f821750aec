// What the consistency-check verbs share: one call answered by Void and its result line,
// and the verb around the one noun.
//
//   return CCCall(cmd, [&](auto& c, auto* ctx, auto* reply) { return c.CCSetPolicy(ctx, r, reply); });
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/internal/cli/command.h"
#include "client/internal/dvapi/api_client.h"

namespace dravoctl::subcmd {

using CCMethod =
    std::function<grpc::Status(api::DravoAPIClient&, grpc::ClientContext*, dvapi::Void*)>;

MaybeError CCCall(cli::Command& cmd, const CCMethod& call);

// The verb with the checked pre-run; its long help is the short help with a final ".".
std::unique_ptr<cli::Command> CCVerb(const std::string& name, const std::string& short_help,
                                     const std::string& example,
                                     std::unique_ptr<cli::Command> noun);

}  // namespace dravoctl::subcmd
