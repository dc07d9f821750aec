#include "server/drive/opal/sed_unlock.h"

#include <spdlog/spdlog.h>

#include "server/drive/opal/opal_device.h"
#include <cerrno>

namespace {

// Both entries refuse a drive they cannot reach or unlock with one code.
constexpr int kAccessFailure = -EACCES;

}  // namespace

int sed_discovery0_probe(const DravoHandlePtr& driver, std::int32_t instance, bool* locked) {
  CDravoOpalDevice device(driver, instance);
  if (const plat::DWORD rc = device.Discovery0()) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return kAccessFailure;
  }
  *locked = device.is_locked();
  return 0;
}

int sed_unlock_global_range(const DravoHandlePtr& driver, std::int32_t instance, const std::string& key) {
  CDravoOpalDevice device(driver, instance);
  if (const plat::DWORD rc = device.Discovery0()) {
    spdlog::error("Try SED Discovery0 failed({})", rc);
    return kAccessFailure;
  }
  if (!device.is_locked()) return 0;
  const plat::DWORD rc = device.UnlockGlobalRange(key.c_str());
  if (rc == 0 && device.last_method_status() == 0) return 0;
  spdlog::error("UnlockGlobalRange failed({}) ({})", rc, device.last_method_status());
  return kAccessFailure;
}
