// The stripe-cache pairing of two virtual drives. The cache device itself is
// a platform facility this platform does not offer: its commands cannot
// start (-40) and its removal is not supported (-130), so the operations end
// with those results and no process is ever started.
#include <spdlog/spdlog.h>

#include "server/drive/drive_group.h"
#include "server/drive/virtual_drive.h"
#include <cerrno>
#include "platform/error_codes.h"

namespace {

constexpr int kCommandCannotStart = -plat::kENOSYS;
constexpr int kNotSupported = -plat::kEOPNOTSUPP;

// A command to the cache device named `name` (create, status, message, open
// count): it cannot start here, so there is never an answer to read.
int stripe_cache_command(const std::string& name) {
  spdlog::debug("Stripe cache {}: no stripe-cache device on this platform", name);
  return kCommandCannotStart;
}

int stripe_cache_remove(const std::string& name) {
  spdlog::debug("Stripe cache {}: no stripe-cache device on this platform", name);
  return kNotSupported;
}

// Busy unless the cache device answers an open count of 0, which it cannot here.
int open_count_busy(const std::string& name) {
  stripe_cache_command(name);
  return -EBUSY;
}

}  // namespace

std::string DravoVirtualDrive::mapper_name() const {
  return "dg" + std::to_string(dg_id_) + "vd" + std::to_string(vd_id_);
}

int DravoVirtualDrive::check_busy() const {
  spdlog::debug("DG{}: Checking VD{}", dg_id_, vd_id_);
  if (!started_) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  if (attached_cache_) return cache_set_up_ ? open_count_busy(mapper_name()) : 0;
  if (cached_vd_) return cached_vd_->cache_set_up() ? open_count_busy(cached_vd_->mapper_name()) : 0;
  return 0;
}

int DravoVirtualDrive::setup_stripe_cache(bool zero_header) {
  (void)zero_header;  // the header is written only once the device can exist
  if (!attached_cache_) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -EINVAL;
  }
  if (!started_) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -EINVAL;
  }
  if (!attached_cache_->started()) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -EINVAL;
  }
  if (cache_set_up_) return 0;
  const int rc = stripe_cache_command(mapper_name());
  spdlog::error("Failed to add stripe cache: {}", rc);
  return rc;
}

int DravoVirtualDrive::remove_stripe_cache(bool wait_for_flush, double& progress) {
  if (!cache_set_up_) return 0;
  if (wait_for_flush) {
    const int rc = get_cache_flush_progress(progress);
    if (rc != 0) return rc;
    if (progress != 1.0) return -EAGAIN;
  }
  const int rc = stripe_cache_remove(mapper_name());
  if (rc < 0) {
    spdlog::error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  cache_set_up_ = false;
  return 0;
}

int DravoVirtualDrive::start_cache_flush() {
  const int rc = stripe_cache_command(mapper_name());
  if (rc != 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

int DravoVirtualDrive::get_cache_flush_progress(double& fraction) const {
  if (!attached_cache_) {
    fraction = 1;
    return 0;
  }
  const int rc = stripe_cache_command(mapper_name());
  spdlog::debug("Failed to check flush progress: {}", rc);
  return rc;
}
