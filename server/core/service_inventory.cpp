#include "server/core/service_inventory.h"

#include <utility>

#include "server/core/config_records.h"

void ServiceInventory::EnterPd(const dvapi::PhysicalDriveConfig& entry,
                               std::shared_ptr<DravoPhysicalDrive> drive) {
  config_update_pd(*config_, *drive);
  if (entry.pd_type() == dvapi::PDT_NVME_PCI) config_update_pd_slot(*config_, *drive);
  drives_.emplace(entry.guid(), std::move(drive));
}

void ServiceInventory::RemovePd(int pd_id, const std::string& guid) {
  config_remove_pd(*config_, pd_id);
  drives_.erase(guid);
}

void ServiceInventory::DropGroupsAndSpares() {
  stripe_cache_users_.clear();
  stripe_caches_.clear();
  groups_.clear();
  hotspares_ = HotspareManager{config_};
}
