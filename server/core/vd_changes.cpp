#include "server/core/vd_changes.h"

#include <cstdint>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/core/operation_frame.h"
#include "server/core/config_commit.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/disks/volume_attributes.h"
#include "server/store/event_db.h"

namespace {

// Both spellings of the prefix are the system's own.
constexpr OperationLog kEditLog{"EditVD: "};
constexpr OperationLog kEditWarning{"EditVD: ", spdlog::level::warn};
constexpr OperationLog kEditSpacedLog{"Edit VD: "};

constexpr std::uint64_t kMinCacheBytes = 1073741824;
constexpr const char* kVdDevicePrefix = "/dev/tvd";
constexpr std::size_t kMinVdDeviceLength = 8;
constexpr int kDirtyDataLeft = -11;

std::string vd_name(const DravoVirtualDrive& vd) {
  return "DG" + std::to_string(vd.dg_id()) + "/VD" + std::to_string(vd.vd_id());
}

grpc::Status refuse(const OperationLog& log, std::string detail) {
  return operation_failure(log, grpc::StatusCode::FAILED_PRECONDITION, std::move(detail));
}

// The flushed fraction as a percentage, in the default float format.
std::string percent_text(double fraction) {
  std::ostringstream text;
  text << fraction * 100;
  return text.str();
}

// The system's text of an errno-style code (the size query's codes are
// those), or "error <n>" when it has none.
std::string error_code_text(int code) {
  const std::string text = std::generic_category().message(-code);
  return text.starts_with("Unknown error") ? "error " + std::to_string(code) : text;
}

// The VD whose disk path is `value`: the first match of each group counts, a
// later group's replacing an earlier one's.
grpc::Status find_stripe_cache_vd(const DriveGroupMap& groups, const DravoVirtualDrive& vd,
                                  const std::string& value, DravoVirtualDrive*& cache)
    DRAVO_REQUIRES(service_lock) {
  for (auto& [dg_id, dg] : groups) {
    for (auto& [vd_id, candidate] : dg->vds()) {
      if (candidate.get_dev_path() != value) continue;
      if (candidate.exported())
        return refuse(kEditWarning,
                      value + " can not configure stripe-cache that is already exported.");
      if (&candidate == &vd) return refuse(kEditSpacedLog, "Cannot add self as the stripe cache");
      cache = &candidate;
      break;
    }
  }
  if (!cache) return refuse(kEditSpacedLog, "Failed to find the corresponding VD of " + value);
  return grpc::Status::OK;
}

}  // namespace

std::map<std::string, std::string> vd_event_keys(int dg_id, int vd_id) {
  return {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}};
}

// Failures inside do not stop the deletion: the configuration, the group and
// the event log show the VD as deleted whatever the driver and Windows said.
bool VdChanges::Delete(DravoDriveGroup& dg, DravoVirtualDrive& vd) {
  const int dg_id = dg.dg_id();
  const int vd_id = vd.vd_id();
  if (DravoVirtualDrive* cache = vd.attached_cache()) {
    if (!dg_state_is_online(cache->get_state())) (void)cache->stop();  // the removal goes on
    double progress = 0;
    (void)vd.remove_stripe_cache(false, progress);  // the deletion detaches it either way
    inventory_.UnpairStripeCache(vd);
  }
  TearDown(dg, vd);
  const bool saved = commit_.Commit();
  events_->log_event(kEventVdDeleted, vd_event_keys(dg_id, vd_id));
  return saved;
}

void VdChanges::TearDown(DravoDriveGroup& dg, DravoVirtualDrive& vd) {
  const int vd_id = vd.vd_id();
  inventory_.RemoveVdEntry(dg.dg_id(), vd_id);
  set_disk_offline(vd.get_dev_path(), true);
  (void)dg.stop_vd(vd_id);  // a VD still running is warned about next
  vd.warn_if_running();
  (void)dg.delete_vd(vd_id);  // found above, so it is there
}

grpc::Status VdChanges::DetachStripeCache(DravoVirtualDrive& vd, bool force) {
  if (!vd.attached_cache())
    return operation_failure(kEditLog, grpc::StatusCode::NOT_FOUND, "No stripe cache configured");
  double progress = 0;
  int rc = 0;
  if (force) {
    rc = vd.remove_stripe_cache(false, progress);
  } else {
    rc = vd.start_cache_flush();
    if (rc == 0) rc = vd.remove_stripe_cache(true, progress);
  }
  if (rc == kDirtyDataLeft)
    return operation_failure(kEditLog, grpc::StatusCode::INTERNAL,
                             "Cached data have not been completely flushed: " +
                                 percent_text(progress) + "%");
  if (rc != 0)
    return operation_failure(kEditLog, grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
  inventory_.UnpairStripeCache(vd);
  inventory_.RecordVd(vd);
  return commit_answer(commit_.Commit(), kEditLog);
}

grpc::Status VdChanges::AttachStripeCache(DravoVirtualDrive& vd, const std::string& value) {
  if (const int state = vd.get_state(); !dg_state_is_online(state))
    return refuse(kEditLog, vd_name(vd) + " not in active state: " + dg_state_name(state));
  if (vd.attached_cache())
    return refuse(kEditLog, vd_name(vd) + " has configured stripe-cache already");
  if (vd.exported())
    return refuse(kEditLog,
                  vd_name(vd) + " can not configure stripe-cache that is already exported.");
  DravoVirtualDrive* cache = nullptr;
  if (grpc::Status refusal = find_stripe_cache_vd(inventory_.groups(), vd, value, cache); !refusal.ok())
    return refusal;
  if (const DravoVirtualDrive* user = cache->cached_vd())
    return refuse(kEditLog, value + " has already been set as the strip-cache for " + vd_name(*user));
  if (const int state = cache->get_state(); !dg_state_is_online(state))
    return refuse(kEditSpacedLog, vd_name(*cache) + " is not in active state: " + dg_state_name(state));

  // Opened only now: the path is known to be a VD's.
  std::uint64_t bytes = 0;
  if (const int rc = get_disk_size_by_path(value, bytes); rc < 0)
    return refuse(kEditLog, "Failed to open " + value + ": " + error_code_text(rc));
  if (bytes < kMinCacheBytes) return refuse(kEditLog, "sripe cache cannot be smaller than 1 GiB");
  // A rotational cache ("sripe cache DG cannot have HDD") cannot be told here:
  // the size query does not report the medium, so the device counts as solid-state.
  if (value.size() < kMinVdDeviceLength || value.find(kVdDevicePrefix) == std::string::npos)
    return refuse(kEditLog, value + " is not a DRAVO virtual drive");

  vd.set_attached_cache(cache);
  if (vd.setup_stripe_cache(true) != 0) {
    vd.set_attached_cache(nullptr);
    return operation_failure(kEditLog, grpc::StatusCode::INTERNAL, "Failed to add stripe cache");
  }
  inventory_.PairStripeCache(vd, *cache);
  inventory_.RecordVd(vd);
  return commit_answer(commit_.Commit(), kEditLog);
}
