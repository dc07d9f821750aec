#include "server/core/locating_restorer.h"

#include "server/core/config_records.h"
#include "server/drive/physical_drive.h"
#include "server/led/led_manager.h"

RollbackList::Step locating_restorer(DravoLedManager& leds, dvapi::DravoConfig& config,
                                     DravoPhysicalDrive& drive) {
  return [&leds, &config, &drive, flags = drive.flags()] {
    service_lock.assert_held();
    const PdLedInfo led_info = drive.GetLedInfo();
    drive.set_flags(flags);
    if (flags & dvapi::PDF_LOCATING)
      leds.set_locate_pattern(led_info);
    else
      leds.set_state_pattern(led_info);
    config_update_pd(config, drive);
  };
}
