// The one-time preparations of a VD's disk when it first arrives after the
// VD's creation: its partition layout deleted, its read and write caches on.
// Failures are debug lines only.
//
//   if (clean_on_arrival.erase(key)) CleanVirtualDrive(vd);   // under the service lock
#pragma once

#include "server/base/service_lock.h"
#include "server/drive/virtual_drive.h"

void CleanVirtualDrive(const DravoVirtualDrive& vd) DRAVO_REQUIRES(service_lock);
void EnableWriteBackCache(const DravoVirtualDrive& vd) DRAVO_REQUIRES(service_lock);
