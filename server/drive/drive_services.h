// DriveServices: what physical drives and drive groups reach beyond their
// devices, handed in at construction by the service that owns them
// (server/core), so that the room looks no process object up. Tests hand in
// their own or none.
//
//   DravoDriveGroup::create(..., may_dealloc, DriveServices{cc_manager, event_db, notifier});
#pragma once

#include <memory>

class CCManager;
class DravoEventDB;
class ResourceUpdateNotifier;

struct DriveServices {
  // The consistency-check manager whose task the groups' slots carry, and
  // whose per-group check errors a group clears; none: no check runs.
  std::shared_ptr<CCManager> cc;
  // Where state changes and failures are logged as events; none: no event.
  std::shared_ptr<DravoEventDB> events;
  // Told of every change of a drive's state or rebuild position, for the
  // clients that follow them; none: nobody is told.
  std::shared_ptr<ResourceUpdateNotifier> notifier;
};
