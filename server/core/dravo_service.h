// DravoService: the service core. It holds every physical drive, drive group
// and virtual drive of the running server, brings them up from the stored
// configuration (Initialize), performs every management operation inside the
// operation frame (operation_frame.h), and takes everything down again in
// order (Shutdown):
//
//   auto service = std::make_shared<DravoService>(driver, config, notifier, cpu_count);
//   if (service->Initialize() < 0) ...   // operations answer "Service not activated"
//   ...
//   if (!service->Shutdown()) ...        // refused after a GPU error: keep the object
//
// The operations live in files of their own, one per family (service_dg_ops.cpp,
// ...), as members of this class; their steps are classes over the state
// (`ServiceSteps`, service_steps.h), which the start builds once it has opened
// the platform.
//
// Thread-safety: service_mutex_ serialises every operation, hot-plug handler
// and worker pass; it is taken before the GPU thread's mutex. The analysis knows it as
// `service_lock` (server/base/service_lock.h), the name the drive and store
// objects' mutators require. The inventory, the steps and the GPU thread's
// launch lists are read and changed only with it held (the GPU thread drains
// the lists while a kicking thread holds it and waits). The flags are atomics,
// written under it: a replacement reads the readiness flags before it takes
// the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "dravoapi_async.pb.h"
#include "dravoapi_private.pb.h"
#include "dravoapi_public.pb.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/base/rollback_list.h"
#include "server/base/service_lock.h"
#include "server/core/config_commit.h"
#include "server/core/drive_factory.h"
#include "server/core/service_inventory.h"
#include "server/core/service_platform.h"
#include "server/core/service_readiness.h"
#include "server/core/service_startup.h"
#include "server/core/service_steps.h"
#include "server/core/stripe_cache_key.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive.h"
#include "server/drive/physical_drive_map.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"
#include "server/store/cc_manager.h"
#include "server/store/config_store.h"

class DMASpace;
class DravoEventDB;
class DravoLedManager;
class GPUDevice;
class ResourceUpdateNotifier;

// The most CPUs the service plans for.
inline constexpr int kMaxServiceCpus = 128;

class DravoService final {
 public:
  // Copies the three handles in and takes the LED manager; no driver call, no thread.
  DravoService(DravoHandlePtr driver, std::shared_ptr<dvapi::DravoConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count);
  ~DravoService();
  DravoService(const DravoService&) = delete;
  DravoService& operator=(const DravoService&) = delete;

  // Brings the service up from the configuration; takes the service lock
  // itself. 0; -103 when already initialised; else the failing step's code,
  // and then nothing is left running, mapped or committed. A bugcheck when
  // another service lives: `service_lock` names every service's mutex alike.
  int Initialize() DRAVO_EXCLUDES(service_lock);
  // Takes everything down, newest first. False when it refused (GPU error):
  // then nothing changed, and the owner must keep the object alive.
  bool Shutdown() DRAVO_EXCLUDES(service_lock);
  // Whether a stop may go ahead now: true when uninitialised; false while a
  // GPU error is pending or a VD is busy.
  bool CanStop() DRAVO_EXCLUDES(service_lock);

  // The readiness check of every gated operation: OK, or UNAVAILABLE with the
  // reboot texts or "Service not activated". Logs nothing.
  grpc::Status CheckServiceReady() const;

  // The GPU thread's kick (GpuThread::Kick): a relaunch, or the thread's end;
  // nothing while the service has not started.
  void KickGpuThread(bool shutdown) DRAVO_REQUIRES(service_lock);

  // Drive-group operations (service_dg_ops.cpp, service_dg_info.cpp).
  grpc::Status CreateDG(const dvapi::DriveGroupCreateRequest& request,
                        dvapi::DriveGroupCreateReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status DeleteDG(const dvapi::DriveGroupDeleteRequest& request,
                        dvapi::DriveGroupDeleteReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status DriveGroupDescribe(const dvapi::DriveGroupDescribeRequest& request,
                                  dvapi::DriveGroupDescribeReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status DriveGroupEdit(const dvapi::DriveGroupEditRequest& request,
                              dvapi::DriveGroupEditReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status ListDG(const dvapi::DriveGroupListRequest& request,
                      dvapi::DriveGroupListReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status DriveGroupListID(const dvapi::DriveGroupListIDRequest& request,
                                dvapi::DriveGroupListIDReply& reply) DRAVO_EXCLUDES(service_lock);

  // Virtual-drive operations (service_vd_ops.cpp, service_vd_edit.cpp, service_vd_info.cpp).
  grpc::Status CreateVD(const dvapi::VirtualDriveCreateRequest& request,
                        dvapi::VirtualDriveCreateReply& reply, bool force_clean)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status DeleteVD(const dvapi::VirtualDriveDeleteRequest& request,
                        dvapi::VirtualDriveDeleteReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status EditVD(const dvapi::VirtualDriveEditRequest& request,
                      dvapi::VirtualDriveEditReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status VirtualDriveDescribe(const dvapi::VirtualDriveDescribeRequest& request,
                                    dvapi::VirtualDriveDescribeReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status VirtualDriveList(const dvapi::VirtualDriveListRequest& request,
                                dvapi::VirtualDriveListReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status VirtualDriveListID(const dvapi::VirtualDriveListIDRequest& request,
                                  dvapi::VirtualDriveListIDReply& reply)
      DRAVO_EXCLUDES(service_lock);
  // Physical-drive operations (service_pd_*.cpp).
  grpc::Status PDCreate(const dvapi::PhysicalDriveCreateParameter& parameter,
                        dvapi::PhysicalDriveCreateReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status DeletePD(const dvapi::PhysicalDriveDeleteParameter& parameter,
                        dvapi::PhysicalDriveDeleteReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status PhysicalDriveDescribe(const dvapi::PhysicalDriveDescribeRequest& request,
                                     dvapi::PhysicalDriveDescribeReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status PhysicalDriveList(const dvapi::PhysicalDriveListRequest& request,
                                 dvapi::PhysicalDriveListReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status PhysicalDriveListID(const dvapi::PhysicalDriveListIDRequest& request,
                                   dvapi::PhysicalDriveListIDReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status PhysicalDriveEdit(const dvapi::PhysicalDriveEditRequest& request,
                                 dvapi::PhysicalDriveEditReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status PDReplace(const dvapi::PhysicalDriveReplaceRequest& request,
                         dvapi::PhysicalDriveReplaceReply& reply) DRAVO_EXCLUDES(service_lock);

  // Consistency-check operations (service_cc_ops.cpp).
  grpc::Status CCDescribe(const dvapi::Void& request, dvapi::CCDescribeReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status CCSetScheduleMode(const dvapi::CCSetScheduleModeRequest& request, dvapi::Void& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status CCSetPolicy(const dvapi::CCSetPolicyRequest& request, dvapi::Void& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status CCSetExcludedDGs(const dvapi::CCSetExcludedDGsRequest& request, dvapi::Void& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status CCStartManualTask(const dvapi::CCStartManualTaskRequest& request, dvapi::Void& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status CCStopCurrentTask(const dvapi::Void& request, dvapi::Void& reply)
      DRAVO_EXCLUDES(service_lock);

  // LED and SED key settings (service_config_ops.cpp).
  grpc::Status ConfigEdit(const dvapi::ConfigEditRequest& request, dvapi::ConfigEditReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status ConfigDescribe(const dvapi::ConfigDescribeRequest& request,
                              dvapi::ConfigDescribeReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status ConfigDelete(const dvapi::ConfigDeleteRequest& request,
                            dvapi::ConfigDeleteReply& reply) DRAVO_EXCLUDES(service_lock);

  // Event-log operations (service_event_ops.cpp).
  grpc::Status EventList(const dvapi::EventListRequest& request, dvapi::EventListReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status EventDelete(const dvapi::EventDeleteRequest& request, dvapi::Void& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status EventJson(const dvapi::EventJsonRequest& request, dvapi::EventJsonReply& reply)
      DRAVO_EXCLUDES(service_lock);

  // Presence, identity and driver counters (service_status_ops.cpp): no lock,
  // no readiness check. The two placeholders serve several methods each and
  // leave the reply as it is.
  grpc::Status Ping(const dvapi::PingRequest& request, dvapi::PingReply& reply);
  grpc::Status Version(const dvapi::VersionRequest& request, dvapi::VersionReply& reply);
  grpc::Status ServiceStatus(const dvapi::ServiceStatusRequest& request,
                             dvapi::ServiceStatusReply& reply);
  grpc::Status Test(const dvapi::TestRequest& request, dvapi::TestReply& reply);
  grpc::Status ExtendedVersion(const dvapi::ExtendedVersionRequest& request,
                               dvapi::ExtendedVersionReply& reply);
  grpc::Status NVMeoFTargetNoop(const google::protobuf::Message& request,
                                google::protobuf::Message& reply);
  grpc::Status RemoteTargetUnsupported(const google::protobuf::Message& request,
                                       google::protobuf::Message& reply);

  // The machine's disks that could become PDs (service_disk_lists.cpp):
  // under the service lock, no readiness check.
  grpc::Status NVMeDriveList(const dvapi::NVMeDriveListRequest& request,
                             dvapi::NVMeDriveListReply& reply) DRAVO_EXCLUDES(service_lock);
  grpc::Status NVMeDriveListPath(const dvapi::NVMeDriveListPathRequest& request,
                                 dvapi::NVMeDriveListPathReply& reply)
      DRAVO_EXCLUDES(service_lock);
  grpc::Status SCSIDriveList(const dvapi::SCSIDriveListRequest& request,
                             dvapi::SCSIDriveListReply& reply) DRAVO_EXCLUDES(service_lock);

  // Every PD, DG, VD and the CC state, under the service lock
  // (service_snapshot.cpp); works on an uninitialised service too.
  void ManagedResources(dvapi::ManagedResourcesInfo& info) DRAVO_EXCLUDES(service_lock);

  // The device-event thread's events (service_device_events.cpp): under the
  // service lock, handed to DeviceEventHandler once the service has started.
  void handle_disk_added(const std::string& path) DRAVO_EXCLUDES(service_lock);
  void handle_disk_removed(const std::string& path) DRAVO_EXCLUDES(service_lock);
  void handle_nvme_subsys_added(const std::string& identity) DRAVO_EXCLUDES(service_lock);
  // kind is a KernelEventType (kernel_event.h), name the controller's NQN.
  void HandleKernelEvent(std::int32_t kind, const std::string& name) DRAVO_EXCLUDES(service_lock);

  bool initialized() const { return readiness_.started(); }
  int cpu_count() const { return cpu_count_; }

 private:
  friend struct DravoServiceTestAccess;  // tests read the maps and set the flags
  friend struct ServiceTestAccess;       // the tests' view of the threads and the page
  friend struct VdOpsTestAccess;         // the tests' view of the first-arrival flags
  friend struct HotplugTestAccess;       // the tests call the PD handlers directly
  friend class HoldServiceLock;          // the tests hold the lock as an operation does

  // What start-up's, PdRoster's and PdReplacer's drive tasks make drives with,
  // and what the drives and groups they make are handed.
  DriveFactory drive_factory() const;
  DriveServices drive_services() const;
  // The steps over the service's owners and the platform the start opened.
  void BuildSteps() DRAVO_REQUIRES(service_lock);
  // ManagedResources' parts, in its order (service_snapshot.cpp).
  void SnapshotPds(dvapi::ManagedResourcesInfo& info) const DRAVO_REQUIRES(service_lock);
  void SnapshotDgs(dvapi::ManagedResourcesInfo& info) const DRAVO_REQUIRES(service_lock);
  void SnapshotVds(dvapi::ManagedResourcesInfo& info) const DRAVO_REQUIRES(service_lock);
  void SnapshotCc(dvapi::ManagedResourcesInfo& info) const DRAVO_REQUIRES(service_lock);

  // The service lock and the readiness flags.
  ServiceMutex service_mutex_;
  ServiceReadiness readiness_;

  // Initialize's undo steps; Shutdown runs them last.
  std::unique_ptr<RollbackList> rollback_list_;
  std::shared_ptr<DravoLedManager> led_manager_;
  DravoHandlePtr driver_;
  // The drives, groups, spares, record and stripe-cache pairs.
  ServiceInventory inventory_;
  // The record's UUID, set when it was loaded and never changed: Version reads
  // it without the service lock.
  const std::uint64_t config_uuid_low_;
  const std::uint64_t config_uuid_high_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  const int cpu_count_;
  // What the start opens; only ServiceStartup changes it.
  ServicePlatform platform_;

  // The services alive in the process.
  static inline std::atomic<int> live_services_{0};
  // The save of the record, over the inventory.
  ConfigCommit commit_;
  ServiceStartup startup_;

  // Over the state above: built by Initialize once the platform is open,
  // dropped by the stop and by a failed start; set whenever the service has started.
  std::unique_ptr<ServiceSteps> steps_ DRAVO_GUARDED_BY(service_lock);
};
