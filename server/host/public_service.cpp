#include "server/host/public_service.h"

#include "server/core/dravo_service.h"
#include "server/host/api_translations.h"
#include "server/host/core_forward.h"

grpc::Status DravoPublicService::NotImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "This method is not implemented yet");
}

grpc::Status DravoPublicService::Version(grpc::ServerContext*, const dvapi::VersionRequest* request,
                                         dvapi::VersionReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.Version(*request, *reply); });
}

grpc::Status DravoPublicService::Ping(grpc::ServerContext*, const dvapi::PingRequest* request,
                                      dvapi::PingReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.Ping(*request, *reply); });
}

grpc::Status DravoPublicService::ServiceStatus(grpc::ServerContext*,
                                               const dvapi::ServiceStatusRequest* request,
                                               dvapi::ServiceStatusReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.ServiceStatus(*request, *reply); });
}

grpc::Status DravoPublicService::ConfigEdit(grpc::ServerContext*,
                                            const dvapi::ConfigEditRequest* request,
                                            dvapi::ConfigEditReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.ConfigEdit(*request, *reply); });
}

grpc::Status DravoPublicService::ConfigDescribe(grpc::ServerContext*,
                                                const dvapi::ConfigDescribeRequest* request,
                                                dvapi::ConfigDescribeReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.ConfigDescribe(*request, *reply); });
}

grpc::Status DravoPublicService::ConfigDelete(grpc::ServerContext*,
                                              const dvapi::ConfigDeleteRequest* request,
                                              dvapi::ConfigDeleteReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.ConfigDelete(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeDriveList(grpc::ServerContext*,
                                               const dvapi::NVMeDriveListRequest* request,
                                               dvapi::NVMeDriveListReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.NVMeDriveList(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeDriveListPath(grpc::ServerContext*,
                                                   const dvapi::NVMeDriveListPathRequest* request,
                                                   dvapi::NVMeDriveListPathReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeDriveListPath(*request, *reply); });
}

grpc::Status DravoPublicService::SCSIDriveList(grpc::ServerContext*,
                                               const dvapi::SCSIDriveListRequest* request,
                                               dvapi::SCSIDriveListReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.SCSIDriveList(*request, *reply); });
}

grpc::Status DravoPublicService::PhysicalDriveCreate(
    grpc::ServerContext*, const dvapi::PhysicalDriveCreateRequest* request,
    dvapi::PhysicalDriveCreateReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) {
    return core.PDCreate(pd_create_parameter(*request), *reply);
  });
}

grpc::Status DravoPublicService::PhysicalDriveList(grpc::ServerContext*,
                                                   const dvapi::PhysicalDriveListRequest* request,
                                                   dvapi::PhysicalDriveListReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.PhysicalDriveList(*request, *reply); });
}

grpc::Status DravoPublicService::PhysicalDriveListID(
    grpc::ServerContext*, const dvapi::PhysicalDriveListIDRequest* request,
    dvapi::PhysicalDriveListIDReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.PhysicalDriveListID(*request, *reply); });
}

grpc::Status DravoPublicService::PhysicalDriveDescribe(
    grpc::ServerContext*, const dvapi::PhysicalDriveDescribeRequest* request,
    dvapi::PhysicalDriveDescribeReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.PhysicalDriveDescribe(*request, *reply); });
}

grpc::Status DravoPublicService::PhysicalDriveDelete(
    grpc::ServerContext*, const dvapi::PhysicalDriveDeleteRequest* request,
    dvapi::PhysicalDriveDeleteReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) {
    return core.DeletePD(pd_delete_parameter(*request), *reply);
  });
}

grpc::Status DravoPublicService::PhysicalDriveReplace(
    grpc::ServerContext*, const dvapi::PhysicalDriveReplaceRequest* request,
    dvapi::PhysicalDriveReplaceReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.PDReplace(*request, *reply); });
}

grpc::Status DravoPublicService::PhysicalDriveEdit(grpc::ServerContext*,
                                                   const dvapi::PhysicalDriveEditRequest* request,
                                                   dvapi::PhysicalDriveEditReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.PhysicalDriveEdit(*request, *reply); });
}

grpc::Status DravoPublicService::DriveGroupCreate(grpc::ServerContext*,
                                                  const dvapi::DriveGroupCreateRequest* request,
                                                  dvapi::DriveGroupCreateReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.CreateDG(*request, *reply); });
}

grpc::Status DravoPublicService::DriveGroupEdit(grpc::ServerContext*,
                                                const dvapi::DriveGroupEditRequest* request,
                                                dvapi::DriveGroupEditReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.DriveGroupEdit(*request, *reply); });
}

grpc::Status DravoPublicService::DriveGroupList(grpc::ServerContext*,
                                                const dvapi::DriveGroupListRequest* request,
                                                dvapi::DriveGroupListReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.ListDG(*request, *reply); });
}

grpc::Status DravoPublicService::DriveGroupListID(grpc::ServerContext*,
                                                  const dvapi::DriveGroupListIDRequest* request,
                                                  dvapi::DriveGroupListIDReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.DriveGroupListID(*request, *reply); });
}

grpc::Status DravoPublicService::DriveGroupDescribe(grpc::ServerContext*,
                                                    const dvapi::DriveGroupDescribeRequest* request,
                                                    dvapi::DriveGroupDescribeReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.DriveGroupDescribe(*request, *reply); });
}

grpc::Status DravoPublicService::DriveGroupDelete(grpc::ServerContext*,
                                                  const dvapi::DriveGroupDeleteRequest* request,
                                                  dvapi::DriveGroupDeleteReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.DeleteDG(*request, *reply); });
}

grpc::Status DravoPublicService::DGStartCopyback(grpc::ServerContext*,
                                                 const dvapi::DGCopybackRequest*,
                                                 dvapi::DGCopybackReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::DGStopCopyback(grpc::ServerContext*,
                                                const dvapi::DGCopybackRequest*,
                                                dvapi::DGCopybackReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::VirtualDriveCreate(grpc::ServerContext*,
                                                    const dvapi::VirtualDriveCreateRequest* request,
                                                    dvapi::VirtualDriveCreateReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.CreateVD(*request, *reply, false); });
}

grpc::Status DravoPublicService::VirtualDriveEdit(grpc::ServerContext*,
                                                  const dvapi::VirtualDriveEditRequest* request,
                                                  dvapi::VirtualDriveEditReply* reply) {
  return forward_to_core(core_, [&](DravoService& core) { return core.EditVD(*request, *reply); });
}

grpc::Status DravoPublicService::VirtualDriveList(grpc::ServerContext*,
                                                  const dvapi::VirtualDriveListRequest* request,
                                                  dvapi::VirtualDriveListReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.VirtualDriveList(*request, *reply); });
}

grpc::Status DravoPublicService::VirtualDriveListID(grpc::ServerContext*,
                                                    const dvapi::VirtualDriveListIDRequest* request,
                                                    dvapi::VirtualDriveListIDReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.VirtualDriveListID(*request, *reply); });
}

grpc::Status DravoPublicService::VirtualDriveDescribe(
    grpc::ServerContext*, const dvapi::VirtualDriveDescribeRequest* request,
    dvapi::VirtualDriveDescribeReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.VirtualDriveDescribe(*request, *reply); });
}

grpc::Status DravoPublicService::VirtualDriveDelete(grpc::ServerContext*,
                                                    const dvapi::VirtualDriveDeleteRequest* request,
                                                    dvapi::VirtualDriveDeleteReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.DeleteVD(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeoFTargetCreate(grpc::ServerContext*,
                                                    const dvapi::NVMeoFTargetCreateRequest* request,
                                                    dvapi::NVMeoFTargetCreateReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeoFTargetDelete(grpc::ServerContext*,
                                                    const dvapi::NVMeoFTargetDeleteRequest* request,
                                                    dvapi::NVMeoFTargetDeleteReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

grpc::Status DravoPublicService::RemoteTargetConnect(
    grpc::ServerContext*, const dvapi::RemoteTargetConnectRequest* request,
    dvapi::RemoteTargetConnectReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.RemoteTargetUnsupported(*request, *reply); });
}

grpc::Status DravoPublicService::RemoteTargetDisconnect(
    grpc::ServerContext*, const dvapi::RemoteTargetDisconnectRequest* request,
    dvapi::RemoteTargetDisconnectReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.RemoteTargetUnsupported(*request, *reply); });
}

grpc::Status DravoPublicService::RemoteTargetList(grpc::ServerContext*,
                                                  const dvapi::RemoteTargetListRequest* request,
                                                  dvapi::RemoteTargetListReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.RemoteTargetUnsupported(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeoFTargetExport(grpc::ServerContext*,
                                                    const dvapi::NVMeoFTargetExportRequest* request,
                                                    dvapi::NVMeoFTargetExportReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeoFTargetUnexport(
    grpc::ServerContext*, const dvapi::NVMeoFTargetUnexportRequest* request,
    dvapi::NVMeoFTargetUnexportReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeoFTargetList(grpc::ServerContext*,
                                                  const dvapi::NVMeoFTargetListRequest* request,
                                                  dvapi::NVMeoFTargetListReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

grpc::Status DravoPublicService::NVMeoFTargetDescribe(
    grpc::ServerContext*, const dvapi::NVMeoFTargetDescribeRequest* request,
    dvapi::NVMeoFTargetDescribeReply* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.NVMeoFTargetNoop(*request, *reply); });
}

grpc::Status DravoPublicService::ControllerList(grpc::ServerContext*,
                                                const dvapi::ControllerListRequest*,
                                                dvapi::ControllerListReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::ControllerEnable(grpc::ServerContext*,
                                                  const dvapi::ControllerEnableRequest*,
                                                  dvapi::ControllerEnableReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::ControllerDisable(grpc::ServerContext*,
                                                   const dvapi::ControllerDisableRequest*,
                                                   dvapi::ControllerDisableReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::ControllerReplace(grpc::ServerContext*,
                                                   const dvapi::ControllerReplaceRequest*,
                                                   dvapi::ControllerReplaceReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::ControllerDelete(grpc::ServerContext*,
                                                  const dvapi::ControllerDeleteRequest*,
                                                  dvapi::ControllerDeleteReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::ControllerDescribe(grpc::ServerContext*,
                                                    const dvapi::ControllerDescribeRequest*,
                                                    dvapi::ControllerDescribeReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::ControllerScan(grpc::ServerContext*,
                                                const dvapi::ControllerScanRequest*,
                                                dvapi::ControllerScanReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::MDDriveImport(grpc::ServerContext*,
                                               const dvapi::MDDriveImportRequest*,
                                               dvapi::MDDriveImportReply*) {
  return NotImplemented();
}

grpc::Status DravoPublicService::EventList(grpc::ServerContext*,
                                           const dvapi::EventListRequest* request,
                                           dvapi::EventListReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.EventList(*request, *reply); });
}

grpc::Status DravoPublicService::EventDelete(grpc::ServerContext*,
                                             const dvapi::EventDeleteRequest* request,
                                             dvapi::Void* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.EventDelete(*request, *reply); });
}

grpc::Status DravoPublicService::EventJson(grpc::ServerContext*,
                                           const dvapi::EventJsonRequest* request,
                                           dvapi::EventJsonReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.EventJson(*request, *reply); });
}

grpc::Status DravoPublicService::CCSetScheduleMode(grpc::ServerContext*,
                                                   const dvapi::CCSetScheduleModeRequest* request,
                                                   dvapi::Void* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.CCSetScheduleMode(*request, *reply); });
}

grpc::Status DravoPublicService::CCSetPolicy(grpc::ServerContext*,
                                             const dvapi::CCSetPolicyRequest* request,
                                             dvapi::Void* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.CCSetPolicy(*request, *reply); });
}

grpc::Status DravoPublicService::CCSetExcludedDGs(grpc::ServerContext*,
                                                  const dvapi::CCSetExcludedDGsRequest* request,
                                                  dvapi::Void* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.CCSetExcludedDGs(*request, *reply); });
}

grpc::Status DravoPublicService::CCDescribe(grpc::ServerContext*, const dvapi::Void* request,
                                            dvapi::CCDescribeReply* reply) {
  return forward_to_core(core_,
                         [&](DravoService& core) { return core.CCDescribe(*request, *reply); });
}

grpc::Status DravoPublicService::CCStartManualTask(grpc::ServerContext*,
                                                   const dvapi::CCStartManualTaskRequest* request,
                                                   dvapi::Void* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.CCStartManualTask(*request, *reply); });
}

grpc::Status DravoPublicService::CCStopCurrentTask(grpc::ServerContext*, const dvapi::Void* request,
                                                   dvapi::Void* reply) {
  return forward_to_core(
      core_, [&](DravoService& core) { return core.CCStopCurrentTask(*request, *reply); });
}
