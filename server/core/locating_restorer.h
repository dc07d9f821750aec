// The undo step of a locating change, shared by the PD and the DG edits.
#pragma once

#include "server/base/rollback_list.h"
#include "server/base/service_lock.h"

class DravoLedManager;
class DravoPhysicalDrive;
class ServiceInventory;

// Puts back the drive's flags as they are now, the LED pattern they call for
// and the drive's record. Every argument outlives the step.
RollbackList::Step locating_restorer(DravoLedManager& leds, ServiceInventory& inventory,
                                     DravoPhysicalDrive& drive) DRAVO_REQUIRES(service_lock);
