// The service's teardown steps, over the maps or the inventory the service
// hands in: Shutdown takes the objects down in this order, the drives last
// (ServiceInventory::ReleasePds, which a failed start runs too).
//
//   offline_vd_disks(groups);            // before the worker stops
//   detach_stripe_caches(stripe_cache_users);
//   stop_drive_groups(inventory);        // after the GPU thread ended
#pragma once

#include <map>

#include "server/base/service_lock.h"
#include "server/drive/drive_group.h"

class DravoVirtualDrive;
class ServiceInventory;

// Every VD's disk goes offline in Windows.
void offline_vd_disks(const DriveGroupMap& groups) DRAVO_REQUIRES(service_lock);
// Each stripe-cache user drops its cache without a flush; a failure is warned about.
void detach_stripe_caches(const std::map<int, DravoVirtualDrive*>& stripe_cache_users)
    DRAVO_REQUIRES(service_lock);
// Stops every VD and group and records the groups' flags.
void stop_drive_groups(ServiceInventory& inventory) DRAVO_REQUIRES(service_lock);
