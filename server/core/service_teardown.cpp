#include "server/core/service_teardown.h"

#include <cstdint>

#include <spdlog/spdlog.h>

#include "server/core/service_inventory.h"
#include "server/drive/virtual_drive.h"
#include "server/hw/disks/volume_attributes.h"

void offline_vd_disks(const DriveGroupMap& groups) {
  for (auto& [dg_id, dg] : groups)
    for (auto& [vd_id, vd] : dg->vds()) set_disk_offline(vd.get_dev_path(), true);
}

void detach_stripe_caches(const std::map<int, DravoVirtualDrive*>& stripe_cache_users) {
  for (auto& [key, user] : stripe_cache_users) {
    double progress = 0;
    if (user->remove_stripe_cache(false, progress) < 0)
      spdlog::warn("Failed to remove cache of DG{}/VD{}", user->dg_id(), user->vd_id());
  }
}

// A group keeps DGF_DIRTY unless its VDs and the group itself stopped cleanly
// and it is consistent: the next start then resyncs it.
void stop_drive_groups(ServiceInventory& inventory) {
  for (auto& [dg_id, dg] : inventory.groups()) {
    bool stopped = true;
    for (auto& [vd_id, vd] : dg->vds()) stopped = dg->stop_vd(vd_id) == 0 && stopped;
    stopped = dg->stop_dg() == 0 && stopped;
    if (stopped && (dg->flags() & dvapi::DGF_INCONSISTENT) == 0)
      dg->set_flags(dg->flags() & ~static_cast<std::uint32_t>(dvapi::DGF_DIRTY));
    inventory.RecordDg(*dg);
  }
}
