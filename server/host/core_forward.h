// How the public and private services reach the core: they hold it weakly,
// lock it for one call and answer UNAVAILABLE "server is closing" once it is
// gone. The strong reference lasts until the operation has returned.
//
//   return forward_to_core(core_, [&](DravoService& core) { return core.Ping(*request, *reply); });
//   return forward_administrator_call(context, core_, [&](DravoService& core) { ... });
#pragma once

#include <memory>

#include <utility>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "server/host/administrator_check.h"

class DravoService;

template <typename Operation>
grpc::Status forward_to_core(const std::weak_ptr<DravoService>& core, Operation&& operation) {
  const std::shared_ptr<DravoService> strong = core.lock();
  if (!strong) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is closing");
  return operation(*strong);
}

// The same for a call only an administrator may make: anyone else gets
// PERMISSION_DENIED before the core is looked at.
template <typename Operation>
grpc::Status forward_administrator_call(const grpc::ServerContextBase* context,
                                        const std::weak_ptr<DravoService>& core,
                                        Operation&& operation) {
  if (grpc::Status refused = require_administrator(*context); !refused.ok()) return refused;
  return forward_to_core(core, std::forward<Operation>(operation));
}
