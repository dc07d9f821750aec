// How the public and private services reach the core: they hold it weakly,
// lock it for one call and answer UNAVAILABLE "server is closing" once it is
// gone. The strong reference lasts until the operation has returned.
//
//   return forward_to_core(core_, [&](DravoService& core) { return core.Ping(*request, *reply); });
#pragma once

#include <memory>

#include <grpcpp/support/status.h>

class DravoService;

template <typename Operation>
grpc::Status forward_to_core(const std::weak_ptr<DravoService>& core, Operation&& operation) {
  const std::shared_ptr<DravoService> strong = core.lock();
  if (!strong) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is closing");
  return operation(*strong);
}
