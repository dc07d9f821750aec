// DravoPrivateAPIService: the private management API (DravoAPIPrivate), held
// to the core by a weak reference like the public service (core_forward.h).
#pragma once

#include <memory>
#include <utility>

#include "dravoapi_private_service.grpc.pb.h"

// A forward declaration is enough for a weak_ptr member, so this header need not include the
// core's.
class DravoService;

// Holding the core weakly means this service does not keep it alive; whoever owns the core decides
// when it goes.
class DravoPrivateAPIService final : public dvapi::DravoAPIPrivate::Service {
 public:
  explicit DravoPrivateAPIService(std::weak_ptr<DravoService> core) : core_(std::move(core)) {}

  grpc::Status Test(grpc::ServerContext* context, const dvapi::TestRequest* request,
                    dvapi::TestReply* reply) override;
  grpc::Status ExtendedVersion(grpc::ServerContext* context,
                               const dvapi::ExtendedVersionRequest* request,
                               dvapi::ExtendedVersionReply* reply) override;

  // The one method here whose messages are translated, because the core creates virtual drives
  // from the public API's types.
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext* context,
                                          const dvapi::ExtendedVirtualDriveCreateRequest* request,
                                          dvapi::ExtendedVirtualDriveCreateReply* reply) override;

 private:
  // Const after construction, so concurrent calls can read it without a lock.
  const std::weak_ptr<DravoService> core_;
};
