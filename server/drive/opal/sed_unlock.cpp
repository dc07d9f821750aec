#include "server/drive/opal/sed_unlock.h"

#include <spdlog/spdlog.h>

#include "server/drive/opal/opal_device.h"
#include <cerrno>

namespace {

// Both entries refuse a drive they cannot reach or unlock with one code.
constexpr int kAccessFailure = -EACCES;

int refuse(const std::string& text, std::string* cause) {
  spdlog::error("{}", text);
  if (cause) *cause = text;
  return kAccessFailure;
}

// Discovery0, and the failure it ends in: none, no security subsystem, or refused.
int discover(CDravoOpalDevice& device, std::string* cause) {
  const plat::DWORD rc = device.Discovery0();
  if (rc == 0) return 0;
  // A drive without a security subsystem refuses the security receive itself.
  if (rc == plat::ERROR_NOT_SUPPORTED) return kSedNoSecuritySubsystem;
  return refuse("Try SED Discovery0 failed(" + std::to_string(rc) + ")", cause);
}

}  // namespace

int sed_discovery0_probe(const DravoHandlePtr& driver, std::int32_t instance, bool* locked,
                         std::string* cause) {
  CDravoOpalDevice device(driver, instance);
  if (const int rc = discover(device, cause); rc != 0) return rc;
  *locked = device.is_locked();
  return 0;
}

int sed_unlock_global_range(const DravoHandlePtr& driver, std::int32_t instance, const std::string& key,
                            std::string* cause) {
  CDravoOpalDevice device(driver, instance);
  if (const int rc = discover(device, cause); rc != 0) return rc;
  if (!device.is_locked()) return 0;
  const plat::DWORD rc = device.UnlockGlobalRange(key.c_str());
  if (rc == 0 && device.last_method_status() == 0) return 0;
  return refuse("UnlockGlobalRange failed(" + std::to_string(rc) + ") (" +
                    std::to_string(device.last_method_status()) + ")",
                cause);
}
