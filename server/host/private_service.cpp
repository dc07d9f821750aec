#include "server/host/private_service.h"

#include "server/core/dravo_service.h"
#include "server/host/core_forward.h"

grpc::Status DravoPrivateAPIService::Test(grpc::ServerContext*, const dvapi::TestRequest* request,
                                          dvapi::TestReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.Test(*request, *reply); });
}

grpc::Status DravoPrivateAPIService::ExtendedVersion(grpc::ServerContext*,
                                                     const dvapi::ExtendedVersionRequest* request,
                                                     dvapi::ExtendedVersionReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.ExtendedVersion(*request, *reply); });
}
