/*
 * The returned step holds the flags by value, so it must be built before the locating flag is
 * changed; built afterwards, it would put back the new flags instead of the old.
 */
#include "server/core/locating_restorer.h"

#include "server/core/service_inventory.h"
#include "server/drive/physical_drive.h"
#include "server/led/led_manager.h"

RollbackList::Step locating_restorer(DravoLedManager& leds, ServiceInventory& inventory,
                                     DravoPhysicalDrive& drive) {
  return [&leds, &inventory, &drive, flags = drive.flags()] {
    service_lock.assert_held();
    const PdLedInfo led_info = drive.GetLedInfo();
    drive.set_flags(flags);
    if (flags & dvapi::PDF_LOCATING)
      leds.set_locate_pattern(led_info);
    else
      leds.set_state_pattern(led_info);
    inventory.RecordPd(drive);
  };
}
