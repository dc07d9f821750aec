/*
 * Builds all the service's steps in one initialiser list, handing each the owners' objects, the
 * platform and the earlier steps it works with.
 */
#include "server/core/service_steps.h"

#include "server/base/resource_update_notifier.h"

// Members are built in the header's declaration order: gpu_thread comes first because later steps
// are handed it, and pd_roster must precede pd_replacer. owners.notifier must not be null, as
// health_checks gets it dereferenced.
ServiceSteps::ServiceSteps(const ServiceOwners& owners, const ServicePlatform& platform,
                           const DriveFactory& factory)
    : gpu_thread(owners.mutex, owners.commit, owners.inventory, owners.driver, platform,
                 owners.cpu_count),
      health_checks(owners.commit, owners.inventory, *owners.notifier, platform, gpu_thread),
      drive_hotplug(owners.commit, owners.inventory, platform.event_db, gpu_thread),
      device_events(owners.inventory, owners.driver, owners.notifier, drive_hotplug, gpu_thread),
      worker_thread(owners.mutex, owners.commit, health_checks, gpu_thread, platform),
      pd_roster(factory, owners.commit, owners.inventory, gpu_thread, platform.event_db),
      pd_replacer(factory, owners.commit, pd_roster, owners.inventory, owners.driver),
      pd_edits(owners.commit, gpu_thread, owners.inventory, owners.leds),
      dg_edits(owners.commit, gpu_thread, owners.inventory, owners.leds),
      vd_changes(owners.commit, owners.inventory, platform.event_db) {}
