// DravoPublicService: the public management API (DravoAPIPublic). Each
// method locks the weak reference to the core and hands the call to one core
// operation, answering UNAVAILABLE "server is closing" once the core is gone
// (core_forward.h); the copy-back, controller and md-import methods answer
// UNIMPLEMENTED without looking at the core. Every method but Ping, Version
// and ServiceStatus first requires an administrator at the other end
// (administrator_check.h).
//
// No lock of its own: the weak reference is read-only after construction and
// the core serialises its operations.
#pragma once

#include <memory>
#include <utility>

#include "dravoapi_public_service.grpc.pb.h"

// A forward declaration is enough here because std::weak_ptr can be stored and moved while its
// element type is incomplete. Code that locks the pointer and calls the core needs the full class
// definition, so the include belongs beside the method bodies and not in this header.
class DravoService;

// Implements the synchronous gRPC flavour of the service, so the library may run several of these
// methods at once on its own threads; any mutable member added here would need its own protection.
// The context, request and reply pointers belong to gRPC and are valid only until the method
// returns, so none may be kept. The object must outlive the grpc::Server it is registered with,
// because the server holds a plain pointer to it. Each override has to match the generated
// signature exactly, so a changed proto breaks the build rather than leaving the generated default
// in place.
class DravoPublicService final : public dvapi::DravoAPIPublic::Service {
 public:
  // The pointer is taken by value and moved, which saves one round of weak-count updates. Holding
  // it weakly means this service never extends the life of the core between calls. During a call
  // the locked shared pointer does keep the core alive, so if every other owner lets go meanwhile,
  // the core is destroyed on the gRPC thread that finishes the call.
  explicit DravoPublicService(std::weak_ptr<DravoService> core) : core_(std::move(core)) {}

  // Open to callers who are not administrators, as are Ping and ServiceStatus, so anything added
  // to one of these three replies becomes readable by everyone who can reach the service.
  grpc::Status Version(grpc::ServerContext* context, const dvapi::VersionRequest* request,
                       dvapi::VersionReply* reply) override;
  grpc::Status Ping(grpc::ServerContext* context, const dvapi::PingRequest* request,
                    dvapi::PingReply* reply) override;
  // The lack of an administrator check does not remove the need for a core: once the weak
  // reference has expired, this call gets UNAVAILABLE like the forwarded ones.
  grpc::Status ServiceStatus(grpc::ServerContext* context,
                             const dvapi::ServiceStatusRequest* request,
                             dvapi::ServiceStatusReply* reply) override;
  // The first of the methods that check the caller before touching the core, and the order shows
  // during shutdown. With the core already gone, a caller who is not an administrator is still
  // turned away by the check, while an administrator gets UNAVAILABLE.
  grpc::Status ConfigEdit(grpc::ServerContext* context, const dvapi::ConfigEditRequest* request,
                          dvapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* context,
                              const dvapi::ConfigDescribeRequest* request,
                              dvapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* context, const dvapi::ConfigDeleteRequest* request,
                            dvapi::ConfigDeleteReply* reply) override;
  // gRPC sends the reply message of a unary call only when the returned status is OK. A list that
  // is half filled when an error is returned is therefore dropped, and the client sees just the
  // code and the text.
  grpc::Status NVMeDriveList(grpc::ServerContext* context,
                             const dvapi::NVMeDriveListRequest* request,
                             dvapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context,
                                 const dvapi::NVMeDriveListPathRequest* request,
                                 dvapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* context,
                             const dvapi::SCSIDriveListRequest* request,
                             dvapi::SCSIDriveListReply* reply) override;
  // A client that gives up or passes its deadline does not interrupt a synchronous handler. The
  // core operation may still complete, so a timeout seen by the client does not prove that nothing
  // was changed.
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context,
                                   const dvapi::PhysicalDriveCreateRequest* request,
                                   dvapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* context,
                                 const dvapi::PhysicalDriveListRequest* request,
                                 dvapi::PhysicalDriveListReply* reply) override;
  // Has its own request and reply messages, so a field added to PhysicalDriveListReply does not
  // show up in this reply unless it is added there as well.
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context,
                                   const dvapi::PhysicalDriveListIDRequest* request,
                                   dvapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context,
                                     const dvapi::PhysicalDriveDescribeRequest* request,
                                     dvapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context,
                                   const dvapi::PhysicalDriveDeleteRequest* request,
                                   dvapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context,
                                    const dvapi::PhysicalDriveReplaceRequest* request,
                                    dvapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context,
                                 const dvapi::PhysicalDriveEditRequest* request,
                                 dvapi::PhysicalDriveEditReply* reply) override;
  // Two calls arriving together reach the core on different threads and are put in order there,
  // not here. Which one goes first is not defined, so the later one must cope with the state the
  // earlier one left.
  grpc::Status DriveGroupCreate(grpc::ServerContext* context,
                                const dvapi::DriveGroupCreateRequest* request,
                                dvapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* context,
                              const dvapi::DriveGroupEditRequest* request,
                              dvapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* context,
                              const dvapi::DriveGroupListRequest* request,
                              dvapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* context,
                                const dvapi::DriveGroupListIDRequest* request,
                                dvapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context,
                                  const dvapi::DriveGroupDescribeRequest* request,
                                  dvapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* context,
                                const dvapi::DriveGroupDeleteRequest* request,
                                dvapi::DriveGroupDeleteReply* reply) override;
  // Overridden although the generated base class would also answer UNIMPLEMENTED. The base would
  // give that answer to everyone, whereas going through NotImplemented applies the administrator
  // check first.
  grpc::Status DGStartCopyback(grpc::ServerContext* context,
                               const dvapi::DGCopybackRequest* request,
                               dvapi::DGCopybackReply* reply) override;
  // Uses the same request and reply types as DGStartCopyback, so a change to either message
  // affects both calls.
  grpc::Status DGStopCopyback(grpc::ServerContext* context, const dvapi::DGCopybackRequest* request,
                              dvapi::DGCopybackReply* reply) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context,
                                  const dvapi::VirtualDriveCreateRequest* request,
                                  dvapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context,
                                const dvapi::VirtualDriveEditRequest* request,
                                dvapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* context,
                                const dvapi::VirtualDriveListRequest* request,
                                dvapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* context,
                                  const dvapi::VirtualDriveListIDRequest* request,
                                  dvapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context,
                                    const dvapi::VirtualDriveDescribeRequest* request,
                                    dvapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context,
                                  const dvapi::VirtualDriveDeleteRequest* request,
                                  dvapi::VirtualDriveDeleteReply* reply) override;
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context,
                                  const dvapi::NVMeoFTargetCreateRequest* request,
                                  dvapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context,
                                  const dvapi::NVMeoFTargetDeleteRequest* request,
                                  dvapi::NVMeoFTargetDeleteReply* reply) override;
  // A synchronous handler occupies a gRPC thread until it returns, and the core takes its
  // operations in turn. However long this one takes inside the core, other forwarded calls wait
  // behind it.
  grpc::Status RemoteTargetConnect(grpc::ServerContext* context,
                                   const dvapi::RemoteTargetConnectRequest* request,
                                   dvapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context,
                                      const dvapi::RemoteTargetDisconnectRequest* request,
                                      dvapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* context,
                                const dvapi::RemoteTargetListRequest* request,
                                dvapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* context,
                                  const dvapi::NVMeoFTargetExportRequest* request,
                                  dvapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context,
                                    const dvapi::NVMeoFTargetUnexportRequest* request,
                                    dvapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* context,
                                const dvapi::NVMeoFTargetListRequest* request,
                                dvapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context,
                                    const dvapi::NVMeoFTargetDescribeRequest* request,
                                    dvapi::NVMeoFTargetDescribeReply* reply) override;
  // This and the following controller methods, through ControllerScan, share one fixed answer. The
  // request is not examined, so an empty or malformed one gets the same result as a valid one, and
  // the reply stays untouched.
  grpc::Status ControllerList(grpc::ServerContext* context,
                              const dvapi::ControllerListRequest* request,
                              dvapi::ControllerListReply* reply) override;
  grpc::Status ControllerEnable(grpc::ServerContext* context,
                                const dvapi::ControllerEnableRequest* request,
                                dvapi::ControllerEnableReply* reply) override;
  grpc::Status ControllerDisable(grpc::ServerContext* context,
                                 const dvapi::ControllerDisableRequest* request,
                                 dvapi::ControllerDisableReply* reply) override;
  grpc::Status ControllerReplace(grpc::ServerContext* context,
                                 const dvapi::ControllerReplaceRequest* request,
                                 dvapi::ControllerReplaceReply* reply) override;
  grpc::Status ControllerDelete(grpc::ServerContext* context,
                                const dvapi::ControllerDeleteRequest* request,
                                dvapi::ControllerDeleteReply* reply) override;
  grpc::Status ControllerDescribe(grpc::ServerContext* context,
                                  const dvapi::ControllerDescribeRequest* request,
                                  dvapi::ControllerDescribeReply* reply) override;
  grpc::Status ControllerScan(grpc::ServerContext* context,
                              const dvapi::ControllerScanRequest* request,
                              dvapi::ControllerScanReply* reply) override;
  // Answers the same whether or not the core still exists, so during shutdown an administrator
  // gets UNIMPLEMENTED here and UNAVAILABLE from a forwarded method such as EventList.
  grpc::Status MDDriveImport(grpc::ServerContext* context,
                             const dvapi::MDDriveImportRequest* request,
                             dvapi::MDDriveImportReply* reply) override;
  grpc::Status EventList(grpc::ServerContext* context, const dvapi::EventListRequest* request,
                         dvapi::EventListReply* reply) override;
  // The reply is Void, so the returned status is the only way to tell the client how the deletion
  // went; a failure has to be reported there.
  grpc::Status EventDelete(grpc::ServerContext* context, const dvapi::EventDeleteRequest* request,
                           dvapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* context, const dvapi::EventJsonRequest* request,
                         dvapi::EventJsonReply* reply) override;
  // Like the other CC calls that answer with Void, it does not echo the resulting settings; an OK
  // status is all the client receives.
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context,
                                 const dvapi::CCSetScheduleModeRequest* request,
                                 dvapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const dvapi::CCSetPolicyRequest* request,
                           dvapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context,
                                const dvapi::CCSetExcludedDGsRequest* request,
                                dvapi::Void* reply) override;
  // Takes Void, a message shared with several other calls in this class. An argument for this call
  // needs a request type of its own, since a field added to Void would appear in all of them.
  grpc::Status CCDescribe(grpc::ServerContext* context, const dvapi::Void* request,
                          dvapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* context,
                                 const dvapi::CCStartManualTaskRequest* request,
                                 dvapi::Void* reply) override;
  // The request cannot name a task, so the call applies to whatever the core regards as current
  // when it gets there. That may no longer be the task the client had in mind when it sent the
  // call.
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const dvapi::Void* request,
                                 dvapi::Void* reply) override;

 private:
  // The answer of every method this server does not offer, to administrators.
  static grpc::Status NotImplemented(const grpc::ServerContext* context);

  // Being const is what lets concurrent handlers share it without a mutex: lock() is a const
  // operation and may run on several threads at once, whereas reassigning or resetting the pointer
  // during a lock() would be a data race. Each call should lock once and use that result
  // throughout, because the core can expire between two locks.
  const std::weak_ptr<DravoService> core_;
};
