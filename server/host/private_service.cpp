/*
 * Serves the private API by passing each call, with its caller's context, to
 * forward_administrator_call and naming the core method in a lambda. Test and ExtendedVersion hand
 * their messages straight on; the virtual drive call converts them both ways.
 */
#include "server/host/private_service.h"

#include "server/core/dravo_service.h"
#include "server/host/api_translations.h"
#include "server/host/core_forward.h"

grpc::Status DravoPrivateAPIService::Test(grpc::ServerContext* context, const dvapi::TestRequest* request,
                                          dvapi::TestReply* reply) {
  return forward_administrator_call(context, core_, [&](DravoService& core) { return core.Test(*request, *reply); });
}

grpc::Status DravoPrivateAPIService::ExtendedVersion(grpc::ServerContext* context,
                                                     const dvapi::ExtendedVersionRequest* request,
                                                     dvapi::ExtendedVersionReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.ExtendedVersion(*request, *reply); });
}

grpc::Status DravoPrivateAPIService::ExtendedVirtualDriveCreate(
    grpc::ServerContext* context, const dvapi::ExtendedVirtualDriveCreateRequest* request,
    dvapi::ExtendedVirtualDriveCreateReply* reply) {
  // Shares CreateVD with the public API: the request is converted to the public type, force_clean
  // travels as a separate argument, and the public reply is copied back before the status is
  // returned.
  return forward_administrator_call(context, core_, [&](DravoService& core) {
    dvapi::VirtualDriveCreateReply created;
    const grpc::Status status =
        core.CreateVD(vd_create_request(*request), created, request->force_clean());
    copy_created_vd(created, *reply);  // whatever the status
    return status;
  });
}
