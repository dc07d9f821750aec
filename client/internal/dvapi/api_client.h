// The client's one value for every management method it calls: the stubs of DravoAPIPublic
// and DravoAPIPrivate made on the same connection, each method forwarded to its service's
// stub (client->Ping(...), client->ExtendedVirtualDriveCreate(...)).
//
// Every run hook makes one 300-second deadline when it starts and uses it for all its calls:
//
//   const api::Deadline deadline = api::CallDeadline();
//   auto ctx = api::CallContext(deadline);
//   grpc::Status s = client->DriveGroupCreate(ctx.get(), request, &reply);
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "client/pkg/common/error.h"
#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"

namespace dravoctl::api {

// Forwards one unary method to the stub of its service.
#define DRAVO_API_FORWARD(stub, Method)                                                 \
  grpc::Status Method(grpc::ClientContext* context, const auto& request, auto* reply) { \
    return stub->Method(context, request, reply);                                       \
  }

// The generated stubs are final, so the client holds one of each and forwards the methods
// the commands call.
class DravoAPIClient {
 public:
  explicit DravoAPIClient(const std::shared_ptr<grpc::Channel>& channel)
      : public_(dvapi::DravoAPIPublic::NewStub(channel)),
        private_(dvapi::DravoAPIPrivate::NewStub(channel)) {}

  DRAVO_API_FORWARD(public_, Version)
  DRAVO_API_FORWARD(public_, Ping)
  DRAVO_API_FORWARD(public_, ConfigEdit)
  DRAVO_API_FORWARD(public_, ConfigDescribe)
  DRAVO_API_FORWARD(public_, ConfigDelete)
  DRAVO_API_FORWARD(public_, NVMeDriveList)
  DRAVO_API_FORWARD(public_, NVMeDriveListPath)
  DRAVO_API_FORWARD(public_, PhysicalDriveCreate)
  DRAVO_API_FORWARD(public_, PhysicalDriveList)
  DRAVO_API_FORWARD(public_, PhysicalDriveListID)
  DRAVO_API_FORWARD(public_, PhysicalDriveDescribe)
  DRAVO_API_FORWARD(public_, PhysicalDriveDelete)
  DRAVO_API_FORWARD(public_, PhysicalDriveReplace)
  DRAVO_API_FORWARD(public_, PhysicalDriveEdit)
  DRAVO_API_FORWARD(public_, DriveGroupCreate)
  DRAVO_API_FORWARD(public_, DriveGroupEdit)
  DRAVO_API_FORWARD(public_, DriveGroupList)
  DRAVO_API_FORWARD(public_, DriveGroupListID)
  DRAVO_API_FORWARD(public_, DriveGroupDescribe)
  DRAVO_API_FORWARD(public_, DriveGroupDelete)
  DRAVO_API_FORWARD(public_, VirtualDriveCreate)
  DRAVO_API_FORWARD(public_, VirtualDriveList)
  DRAVO_API_FORWARD(public_, VirtualDriveListID)
  DRAVO_API_FORWARD(public_, VirtualDriveDescribe)
  DRAVO_API_FORWARD(public_, VirtualDriveDelete)
  DRAVO_API_FORWARD(public_, EventList)
  DRAVO_API_FORWARD(public_, EventDelete)
  DRAVO_API_FORWARD(public_, CCSetScheduleMode)
  DRAVO_API_FORWARD(public_, CCSetPolicy)
  DRAVO_API_FORWARD(public_, CCSetExcludedDGs)
  DRAVO_API_FORWARD(public_, CCDescribe)
  DRAVO_API_FORWARD(public_, CCStartManualTask)
  DRAVO_API_FORWARD(public_, CCStopCurrentTask)
  DRAVO_API_FORWARD(private_, Test)
  DRAVO_API_FORWARD(private_, ExtendedVersion)
  DRAVO_API_FORWARD(private_, ExtendedVirtualDriveCreate)

 private:
  std::unique_ptr<dvapi::DravoAPIPublic::Stub> public_;
  std::unique_ptr<dvapi::DravoAPIPrivate::Stub> private_;
};

#undef DRAVO_API_FORWARD

using Deadline = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kCallTimeout{300};
inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr std::chrono::seconds kPingTimeout{1};

inline Deadline CallDeadline() { return std::chrono::system_clock::now() + kCallTimeout; }

// A call's context with the deadline; one per call, as gRPC wants.
std::unique_ptr<grpc::ClientContext> CallContext(Deadline deadline);

// A failed call's status as the client's error: its code and message unchanged.
Error StatusError(const grpc::Status& status);

}  // namespace dravoctl::api
