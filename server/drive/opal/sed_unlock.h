// Unlock of self-encrypting drives (TCG Opal and Enterprise SSC) behind the
// storage driver.
//
// A drive is addressed by its PD slot, the driver's instance number. Both
// entries read the drive's Level 0 Discovery first; the unlock then opens a
// session on the Locking SP as Admin1 with a host challenge derived from the
// key, clears ReadLocked and WriteLocked of the global range and ends the
// session:
//
//   bool locked = false;
//   if (sed_discovery0_probe(driver, slot, &locked) == 0 && locked &&
//       sed_unlock_global_range(driver, slot, key) != 0)
//     ...  // the drive stays locked
//
// Calls for different drives may run at once: each has its own session and
// buffers, and shares only the driver handle. Key text is never logged.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error_codes.h"
#include "server/hw/driver/driver_channel.h"

// A drive that refuses the security receive as not supported has no security
// subsystem: it is never locked, and a key for it has nothing to unlock.
inline constexpr int kSedNoSecuritySubsystem = -plat::kENOTSUP;

// 0 with *locked set to whether the drive is an Opal or Enterprise drive whose
// locking is enabled and whose range is locked; kSedNoSecuritySubsystem (not
// logged); -13 when the discovery fails otherwise, with its log line in `cause`.
int sed_discovery0_probe(const DravoHandlePtr& driver, std::int32_t instance, bool* locked,
                         std::string* cause = nullptr);

// 0 when the drive is not locked (nothing more is sent) or was unlocked with
// `key`; kSedNoSecuritySubsystem as above; -13 when the discovery, the key
// derivation or the unlock failed, with the failure's log line in `cause`.
int sed_unlock_global_range(const DravoHandlePtr& driver, std::int32_t instance,
                            const std::string& key, std::string* cause = nullptr);
