/*
 * Answers the public management API by handing calls to the core, keeping nothing between them.
 * Version, Ping and ServiceStatus go through forward_to_core without the caller's context; the
 * other implemented methods pass that context to forward_administrator_call, and the rest end in
 * NotImplemented. On both forwarding paths a lambda receives the core, names the method to run and
 * returns its status, while the reply is filled through a reference. gRPC may run these handlers
 * on several threads at once, so the core methods they reach must allow for that.
 */
#include "server/host/public_service.h"

#include "server/core/dravo_service.h"
#include "server/host/administrator_check.h"
#include "server/host/api_translations.h"
#include "server/host/core_forward.h"

// The shared answer of the ten methods without an implementation. The caller is checked first, so
// one who is not an administrator gets the refusal and does not learn that the method is
// unimplemented.
grpc::Status DravoPublicService::NotImplemented(const grpc::ServerContext* context) {
  // An OK status falls through to the fixed answer below; any other is returned as it stands, with
  // its own code and text.
  if (grpc::Status refused = require_administrator(*context); !refused.ok()) return refused;
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "This method is not implemented yet");
}

// The context is unnamed because forward_to_core takes no caller, so this method makes no
// administrator check of its own.
grpc::Status DravoPublicService::Version(grpc::ServerContext*, const dvapi::VersionRequest* request,
                                         dvapi::VersionReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.Version(*request, *reply); });
}

// Goes through the core instead of answering here, so the result reflects the core as well as the
// connection.
grpc::Status DravoPublicService::Ping(grpc::ServerContext*, const dvapi::PingRequest* request,
                                      dvapi::PingReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.Ping(*request, *reply); });
}

// The last of the three calls that leave the caller out. From ConfigEdit down, each method passes
// its context on, either to forward_administrator_call or to NotImplemented.
grpc::Status DravoPublicService::ServiceStatus(grpc::ServerContext*,
                                               const dvapi::ServiceStatusRequest* request,
                                               dvapi::ServiceStatusReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.ServiceStatus(*request, *reply); });
}

// The context goes along so that the caller can be judged before the core is used. The lambda
// captures request and reply by reference, so it has to run before this handler returns; kept for
// later, it would refer to messages gRPC may already have freed.
grpc::Status DravoPublicService::ConfigEdit(grpc::ServerContext* context,
                                            const dvapi::ConfigEditRequest* request,
                                            dvapi::ConfigEditReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.ConfigEdit(*request, *reply); });
}

// The request is not examined at this level, so any check of what it names belongs in the core
// method.
grpc::Status DravoPublicService::ConfigDescribe(grpc::ServerContext* context,
                                                const dvapi::ConfigDescribeRequest* request,
                                                dvapi::ConfigDescribeReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.ConfigDescribe(*request, *reply); });
}

// A request that names something absent is not caught here; the status the core returns is what
// tells the client.
grpc::Status DravoPublicService::ConfigDelete(grpc::ServerContext* context,
                                              const dvapi::ConfigDeleteRequest* request,
                                              dvapi::ConfigDeleteReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.ConfigDelete(*request, *reply); });
}

// Both messages are the API's own types, passed without a copy: the core reads the request and
// writes the reply in place.
grpc::Status DravoPublicService::NVMeDriveList(grpc::ServerContext* context,
                                               const dvapi::NVMeDriveListRequest* request,
                                               dvapi::NVMeDriveListReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.NVMeDriveList(*request, *reply); });
}

// Has message types of its own, apart from NVMeDriveList, so a field added to one reply does not
// appear in the other.
grpc::Status DravoPublicService::NVMeDriveListPath(grpc::ServerContext* context,
                                                   const dvapi::NVMeDriveListPathRequest* request,
                                                   dvapi::NVMeDriveListPathReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeDriveListPath(*request, *reply); });
}

// Forwarded separately from the NVMe listing; nothing here merges the two, so a client that wants
// both kinds of drive makes two calls.
grpc::Status DravoPublicService::SCSIDriveList(grpc::ServerContext* context,
                                               const dvapi::SCSIDriveListRequest* request,
                                               dvapi::SCSIDriveListReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.SCSIDriveList(*request, *reply); });
}

// Unlike the listings, this call does not show the core the request message: pd_create_parameter
// turns it into the core's own parameter first. A new request field therefore has no effect until
// that translation carries it.
grpc::Status DravoPublicService::PhysicalDriveCreate(
    grpc::ServerContext* context, const dvapi::PhysicalDriveCreateRequest* request,
    dvapi::PhysicalDriveCreateReply* reply) {
  // The translation sits inside the lambda, so it is done only when the lambda is run, not for a
  // call turned away before that.
  return forward_administrator_call(context, core_, [&](DravoService& core) {
    return core.PDCreate(pd_create_parameter(*request), *reply);
  });
}

// The core method has the same name as the remote one here, which is not so for creating, deleting
// or replacing a physical drive.
grpc::Status DravoPublicService::PhysicalDriveList(grpc::ServerContext* context,
                                                   const dvapi::PhysicalDriveListRequest* request,
                                                   dvapi::PhysicalDriveListReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.PhysicalDriveList(*request, *reply); });
}

// A separate core method from PhysicalDriveList, so a change to how drives are listed may have to
// be made in both.
grpc::Status DravoPublicService::PhysicalDriveListID(
    grpc::ServerContext* context, const dvapi::PhysicalDriveListIDRequest* request,
    dvapi::PhysicalDriveListIDReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.PhysicalDriveListID(*request, *reply); });
}

// The reply is handed over as gRPC supplied it; nothing is filled in before or after the core
// runs.
grpc::Status DravoPublicService::PhysicalDriveDescribe(
    grpc::ServerContext* context, const dvapi::PhysicalDriveDescribeRequest* request,
    dvapi::PhysicalDriveDescribeReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.PhysicalDriveDescribe(*request, *reply); });
}

// Translated like PhysicalDriveCreate, by pd_delete_parameter, and the core method is DeletePD.
// Only the request is converted: the core still writes straight into the API's reply.
grpc::Status DravoPublicService::PhysicalDriveDelete(
    grpc::ServerContext* context, const dvapi::PhysicalDriveDeleteRequest* request,
    dvapi::PhysicalDriveDeleteReply* reply) {
  return forward_administrator_call(context, core_, [&](DravoService& core) {
    return core.DeletePD(pd_delete_parameter(*request), *reply);
  });
}

// Takes the request message untranslated, although create and delete for the same drives do not,
// so PDReplace itself depends on the API's message type.
grpc::Status DravoPublicService::PhysicalDriveReplace(
    grpc::ServerContext* context, const dvapi::PhysicalDriveReplaceRequest* request,
    dvapi::PhysicalDriveReplaceReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.PDReplace(*request, *reply); });
}

// The edit is passed on whole; which fields count as set, and what an empty one means, is for the
// core to decide.
grpc::Status DravoPublicService::PhysicalDriveEdit(grpc::ServerContext* context,
                                                   const dvapi::PhysicalDriveEditRequest* request,
                                                   dvapi::PhysicalDriveEditReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.PhysicalDriveEdit(*request, *reply); });
}

// Leads to CreateDG: the core abbreviates drive group to DG in creating, listing and deleting, so
// a search for the remote name will not find those methods.
grpc::Status DravoPublicService::DriveGroupCreate(grpc::ServerContext* context,
                                                  const dvapi::DriveGroupCreateRequest* request,
                                                  dvapi::DriveGroupCreateReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.CreateDG(*request, *reply); });
}

// Keeps the long name in the core, in contrast to CreateDG, ListDG and DeleteDG.
grpc::Status DravoPublicService::DriveGroupEdit(grpc::ServerContext* context,
                                                const dvapi::DriveGroupEditRequest* request,
                                                dvapi::DriveGroupEditReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.DriveGroupEdit(*request, *reply); });
}

// The listing by ID below does not use ListDG but a core method of its own.
grpc::Status DravoPublicService::DriveGroupList(grpc::ServerContext* context,
                                                const dvapi::DriveGroupListRequest* request,
                                                dvapi::DriveGroupListReply* reply) {
  return forward_administrator_call(context, core_, [&](DravoService& core) { return core.ListDG(*request, *reply); });
}

// Forwarded under the same name, so the core offers ListDG and DriveGroupListID side by side.
grpc::Status DravoPublicService::DriveGroupListID(grpc::ServerContext* context,
                                                  const dvapi::DriveGroupListIDRequest* request,
                                                  dvapi::DriveGroupListIDReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.DriveGroupListID(*request, *reply); });
}

// As with the other describe calls, an unknown ID is not detected here but left to the core's
// status.
grpc::Status DravoPublicService::DriveGroupDescribe(grpc::ServerContext* context,
                                                    const dvapi::DriveGroupDescribeRequest* request,
                                                    dvapi::DriveGroupDescribeReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.DriveGroupDescribe(*request, *reply); });
}

// No confirmation or check for virtual drives in the group is made at this level; whatever guards
// the deletion has to be in DeleteDG.
grpc::Status DravoPublicService::DriveGroupDelete(grpc::ServerContext* context,
                                                  const dvapi::DriveGroupDeleteRequest* request,
                                                  dvapi::DriveGroupDeleteReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.DeleteDG(*request, *reply); });
}

// The request is unnamed because it is not read: an administrator gets the same UNIMPLEMENTED
// status whatever it holds.
grpc::Status DravoPublicService::DGStartCopyback(grpc::ServerContext* context,
                                                 const dvapi::DGCopybackRequest*,
                                                 dvapi::DGCopybackReply*) {
  return NotImplemented(context);
}

// Uses the same message types as DGStartCopyback, so the method called, not the message, tells
// start from stop.
grpc::Status DravoPublicService::DGStopCopyback(grpc::ServerContext* context,
                                                const dvapi::DGCopybackRequest*,
                                                dvapi::DGCopybackReply*) {
  return NotImplemented(context);
}

// The final false is the force-clean argument. The public request is not consulted for it; the
// private API's ExtendedVirtualDriveCreate reaches the same CreateVD with the client's own choice.
grpc::Status DravoPublicService::VirtualDriveCreate(grpc::ServerContext* context,
                                                    const dvapi::VirtualDriveCreateRequest* request,
                                                    dvapi::VirtualDriveCreateReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.CreateVD(*request, *reply, false); });
}

// The core method is EditVD, abbreviated like CreateVD and DeleteVD, while the listing and
// describing methods keep their long names.
grpc::Status DravoPublicService::VirtualDriveEdit(grpc::ServerContext* context,
                                                  const dvapi::VirtualDriveEditRequest* request,
                                                  dvapi::VirtualDriveEditReply* reply) {
  return forward_administrator_call(context, core_, [&](DravoService& core) { return core.EditVD(*request, *reply); });
}

// Nothing is filtered or sorted on the way back; the client sees the list as the core wrote it.
grpc::Status DravoPublicService::VirtualDriveList(grpc::ServerContext* context,
                                                  const dvapi::VirtualDriveListRequest* request,
                                                  dvapi::VirtualDriveListReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.VirtualDriveList(*request, *reply); });
}

// Separate from VirtualDriveList down to the core method, with its own request and reply types.
grpc::Status DravoPublicService::VirtualDriveListID(grpc::ServerContext* context,
                                                    const dvapi::VirtualDriveListIDRequest* request,
                                                    dvapi::VirtualDriveListIDReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.VirtualDriveListID(*request, *reply); });
}

// Forwards the reply object directly, so anything the core wrote before it failed is still in it
// when the status is returned.
grpc::Status DravoPublicService::VirtualDriveDescribe(
    grpc::ServerContext* context, const dvapi::VirtualDriveDescribeRequest* request,
    dvapi::VirtualDriveDescribeReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.VirtualDriveDescribe(*request, *reply); });
}

// The whole request goes to DeleteVD, so any option it carries is interpreted there and not here.
grpc::Status DravoPublicService::VirtualDriveDelete(grpc::ServerContext* context,
                                                    const dvapi::VirtualDriveDeleteRequest* request,
                                                    dvapi::VirtualDriveDeleteReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.DeleteVD(*request, *reply); });
}

// The first of six NVMe-oF target methods that share the core's NVMeoFTargetNoop, which must
// therefore accept six different pairs of message types. To give one of them behaviour of its own,
// point its lambda at another core method and leave the other five as they are.
grpc::Status DravoPublicService::NVMeoFTargetCreate(grpc::ServerContext* context,
                                                    const dvapi::NVMeoFTargetCreateRequest* request,
                                                    dvapi::NVMeoFTargetCreateReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

// Reaches the same core method as NVMeoFTargetCreate, so only the message types distinguish a
// delete from a create there.
grpc::Status DravoPublicService::NVMeoFTargetDelete(grpc::ServerContext* context,
                                                    const dvapi::NVMeoFTargetDeleteRequest* request,
                                                    dvapi::NVMeoFTargetDeleteReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

// The three remote target methods share RemoteTargetUnsupported. Unlike the NotImplemented stubs,
// they do go to the core, so their answer is decided there and not in this class.
grpc::Status DravoPublicService::RemoteTargetConnect(
    grpc::ServerContext* context, const dvapi::RemoteTargetConnectRequest* request,
    dvapi::RemoteTargetConnectReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.RemoteTargetUnsupported(*request, *reply); });
}

// Handled exactly as RemoteTargetConnect, with its own message types.
grpc::Status DravoPublicService::RemoteTargetDisconnect(
    grpc::ServerContext* context, const dvapi::RemoteTargetDisconnectRequest* request,
    dvapi::RemoteTargetDisconnectReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.RemoteTargetUnsupported(*request, *reply); });
}

// The listing takes the unsupported path too, so a client should look at the status and not read
// an empty reply as "no targets".
grpc::Status DravoPublicService::RemoteTargetList(grpc::ServerContext* context,
                                                  const dvapi::RemoteTargetListRequest* request,
                                                  dvapi::RemoteTargetListReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.RemoteTargetUnsupported(*request, *reply); });
}

// Back to the shared NVMeoFTargetNoop, not to the RemoteTargetUnsupported of the three methods
// above.
grpc::Status DravoPublicService::NVMeoFTargetExport(grpc::ServerContext* context,
                                                    const dvapi::NVMeoFTargetExportRequest* request,
                                                    dvapi::NVMeoFTargetExportReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

// Pairs with NVMeoFTargetExport; both end in the same core method, so neither undoes anything the
// other did in this class.
grpc::Status DravoPublicService::NVMeoFTargetUnexport(
    grpc::ServerContext* context, const dvapi::NVMeoFTargetUnexportRequest* request,
    dvapi::NVMeoFTargetUnexportReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

// Shares the core method of create and delete, so this listing has no separate query behind it.
grpc::Status DravoPublicService::NVMeoFTargetList(grpc::ServerContext* context,
                                                  const dvapi::NVMeoFTargetListRequest* request,
                                                  dvapi::NVMeoFTargetListReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

// The last of the six that use NVMeoFTargetNoop; a change to that method shows in all of them.
grpc::Status DravoPublicService::NVMeoFTargetDescribe(
    grpc::ServerContext* context, const dvapi::NVMeoFTargetDescribeRequest* request,
    dvapi::NVMeoFTargetDescribeReply* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

// The controller methods from here to ControllerScan are stubs: core_ is not touched, so they
// answer alike whether or not the core still exists.
grpc::Status DravoPublicService::ControllerList(grpc::ServerContext* context,
                                                const dvapi::ControllerListRequest*,
                                                dvapi::ControllerListReply*) {
  return NotImplemented(context);
}

// To implement a stub such as this, name its request and reply and forward them with the context;
// the administrator check in NotImplemented no longer applies once that call is gone.
grpc::Status DravoPublicService::ControllerEnable(grpc::ServerContext* context,
                                                  const dvapi::ControllerEnableRequest*,
                                                  dvapi::ControllerEnableReply*) {
  return NotImplemented(context);
}

// Answers just as ControllerEnable does, so a client cannot use the pair to switch anything.
grpc::Status DravoPublicService::ControllerDisable(grpc::ServerContext* context,
                                                   const dvapi::ControllerDisableRequest*,
                                                   dvapi::ControllerDisableReply*) {
  return NotImplemented(context);
}

// Nothing is written to the reply, which stays as gRPC created it.
grpc::Status DravoPublicService::ControllerReplace(grpc::ServerContext* context,
                                                   const dvapi::ControllerReplaceRequest*,
                                                   dvapi::ControllerReplaceReply*) {
  return NotImplemented(context);
}

// Nothing is deleted: an administrator gets UNIMPLEMENTED even for an ID that does not exist.
grpc::Status DravoPublicService::ControllerDelete(grpc::ServerContext* context,
                                                  const dvapi::ControllerDeleteRequest*,
                                                  dvapi::ControllerDeleteReply*) {
  return NotImplemented(context);
}

// The status is the whole answer; the ID in the request is not looked up.
grpc::Status DravoPublicService::ControllerDescribe(grpc::ServerContext* context,
                                                    const dvapi::ControllerDescribeRequest*,
                                                    dvapi::ControllerDescribeReply*) {
  return NotImplemented(context);
}

// Returns at once, with no scan begun in the background.
grpc::Status DravoPublicService::ControllerScan(grpc::ServerContext* context,
                                                const dvapi::ControllerScanRequest*,
                                                dvapi::ControllerScanReply*) {
  return NotImplemented(context);
}

// The last of the ten stubs; the methods below it all reach the core again.
grpc::Status DravoPublicService::MDDriveImport(grpc::ServerContext* context,
                                               const dvapi::MDDriveImportRequest*,
                                               dvapi::MDDriveImportReply*) {
  return NotImplemented(context);
}

// Any limit or filter in the request is applied by the core, as the reply is not trimmed here.
grpc::Status DravoPublicService::EventList(grpc::ServerContext* context,
                                           const dvapi::EventListRequest* request,
                                           dvapi::EventListReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.EventList(*request, *reply); });
}

// Replies with the empty Void message, so the status alone tells the client how it went. The core
// still receives the reply, which keeps this lambda in the same form as the others.
grpc::Status DravoPublicService::EventDelete(grpc::ServerContext* context,
                                             const dvapi::EventDeleteRequest* request,
                                             dvapi::Void* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.EventDelete(*request, *reply); });
}

// Has its own core method and reply type, so its output is not derived here from EventList's.
grpc::Status DravoPublicService::EventJson(grpc::ServerContext* context,
                                           const dvapi::EventJsonRequest* request,
                                           dvapi::EventJsonReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.EventJson(*request, *reply); });
}

// The schedule, the policy and the excluded groups are set by three separate calls; nothing here
// joins them, so a client that changes all three can see one succeed and another fail.
grpc::Status DravoPublicService::CCSetScheduleMode(grpc::ServerContext* context,
                                                   const dvapi::CCSetScheduleModeRequest* request,
                                                   dvapi::Void* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.CCSetScheduleMode(*request, *reply); });
}

// The policy value is not range-checked here, so CCSetPolicy in the core has to deal with one it
// does not know.
grpc::Status DravoPublicService::CCSetPolicy(grpc::ServerContext* context,
                                             const dvapi::CCSetPolicyRequest* request,
                                             dvapi::Void* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.CCSetPolicy(*request, *reply); });
}

// Whether the request's list replaces the current exclusions or adds to them is settled in the
// core; this method passes an empty list on like any other.
grpc::Status DravoPublicService::CCSetExcludedDGs(grpc::ServerContext* context,
                                                  const dvapi::CCSetExcludedDGsRequest* request,
                                                  dvapi::Void* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.CCSetExcludedDGs(*request, *reply); });
}

// Takes the empty Void as its request, so there is nothing to select by and the caller's context
// is the only input that varies.
grpc::Status DravoPublicService::CCDescribe(grpc::ServerContext* context, const dvapi::Void* request,
                                            dvapi::CCDescribeReply* reply) {
  return forward_administrator_call(context, core_,
                         [&](DravoService& core) { return core.CCDescribe(*request, *reply); });
}

// The reply is Void, so it carries no task identifier; CCStopCurrentTask accordingly takes none.
grpc::Status DravoPublicService::CCStartManualTask(grpc::ServerContext* context,
                                                   const dvapi::CCStartManualTaskRequest* request,
                                                   dvapi::Void* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.CCStartManualTask(*request, *reply); });
}

// Both messages are Void: the request cannot name a task, so the core has to work out which one is
// current. Whether having none counts as an error is also told by its status.
grpc::Status DravoPublicService::CCStopCurrentTask(grpc::ServerContext* context, const dvapi::Void* request,
                                                   dvapi::Void* reply) {
  return forward_administrator_call(
      context, core_, [&](DravoService& core) { return core.CCStopCurrentTask(*request, *reply); });
}
