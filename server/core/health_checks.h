// HealthChecks: what the worker checks on each pass, under the service lock:
// the failures and progress the GPU kernels report, the hot-spare swap of
// failed members, the consistency-check tick, the S.M.A.R.T. poll and the
// drives' internal I/O. The drives, groups, spares and record are the
// service's; each check changes them in place and commits through it.
//
//   HealthChecks checks(commit, inventory, notifier, platform, gpu);
//   if (checks.RunAll(pass)) gpu.Kick(false);
//
// Thread-safety: every entry point requires `service_lock`.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dravoapi_private.pb.h"
#include "server/base/service_lock.h"
#include "server/core/service_inventory.h"
#include "server/core/service_platform.h"
#include "server/drive/drive_group.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/physical_drive.h"
#include "server/drive/physical_drive_map.h"

class CCManager;
class GPUDevice;
class ResourceUpdateNotifier;
class ConfigCommit;
class GpuThread;
struct IPCPage;

class HealthChecks {
 public:
  using DriveQueue = std::vector<std::shared_ptr<DravoPhysicalDrive>>;
  // The platform is what the start opened, copied in; the rest outlives the checks.
  HealthChecks(ConfigCommit& commit, ServiceInventory& inventory,
               ResourceUpdateNotifier& notifier, ServicePlatform platform, GpuThread& gpu)
      : commit_(commit), inventory_(inventory), notifier_(notifier),
        platform_(std::move(platform)), gpu_(gpu) {}

  // Every check of pass `pass`, whatever an earlier one found; true when the
  // kernels must be relaunched to see what they changed.
  bool RunAll(std::uint64_t pass) DRAVO_REQUIRES(service_lock);
  // Only the checks that watch the drives, for a pass over halted kernels,
  // whose reports are not to be trusted.
  void WatchDrives(std::uint64_t pass) DRAVO_REQUIRES(service_lock);

 private:
  bool CheckGpuReportedFailures() DRAVO_REQUIRES(service_lock);
  bool UpdateRebuildProgress() DRAVO_REQUIRES(service_lock);
  bool UpdateMemberRebuilds(DravoDriveGroup& dg) DRAVO_REQUIRES(service_lock);
  bool UpdateGroupSync(DravoDriveGroup& dg) DRAVO_REQUIRES(service_lock);
  bool ReplaceFailedWithHotspare() DRAVO_REQUIRES(service_lock);
  bool ReplaceFailedMembers(DravoDriveGroup& dg, std::set<std::string>& candidates)
      DRAVO_REQUIRES(service_lock);
  bool TickConsistencyCheck() DRAVO_REQUIRES(service_lock);
  // The S.M.A.R.T. poll runs on every 16th pass.
  bool PollSmart(std::uint64_t pass) DRAVO_REQUIRES(service_lock);
  bool CheckInternalIoFailures() DRAVO_REQUIRES(service_lock);
  // A drive's changed record saved, with a full change notice.
  void SaveDriveChange(const DravoPhysicalDrive& drive) DRAVO_REQUIRES(service_lock);

  ConfigCommit& commit_;
  ServiceInventory& inventory_;
  ResourceUpdateNotifier& notifier_;
  const ServicePlatform platform_;
  // Its launch lists take the drives to reset and to release.
  GpuThread& gpu_;
};
