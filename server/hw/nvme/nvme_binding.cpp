/*
 * Finds NVMe controllers by NQN and moves them between the inbox driver and the storage driver.
 * Binding and unbinding first settle on a device path, then pass it to one helper that does the
 * switch under the process-wide lock. The start-up sweep instead compares the bound controllers
 * with the configured ones and calls set_nvme_driver directly, without the lock or the system
 * commands.
 */
#include "server/hw/nvme/nvme_binding.h"

#include <mutex>
#include <set>

#include <spdlog/spdlog.h>

#include "platform/annotated_mutex.h"
#include "platform/process.h"
#include "server/hw/disks/device_text.h"
#include "server/hw/nvme/nvme_controllers.h"
#include "server/hw/sys/text_convert.h"

namespace {

// The driver switch lock: constant-initialised, so it exists before the
// program's entry point runs, and lives to the end of the process.
AnnotatedMutex driver_switch_lock;

// A run-time switch with the system commands around it, under the lock.
int switch_at_run_time(const std::string& controller_path, bool bind) {
  AnnotatedLock lock(driver_switch_lock);
  plat::system("diskperf.exe -N >nul 2>&1");
  plat::system("taskkill /F /IM taskmgr* >nul 2>&1");
  plat::system("taskkill /F /IM wmiapsrv* >nul 2>&1");
  // The result is kept aside so that the counters are switched on again even after a failed
  // switch.
  const int rc = set_nvme_driver(to_wide_string(controller_path, CP_UTF8), bind);
  plat::system("diskperf.exe -Y >nul 2>&1");
  return rc;
}

// The controller at the path still answers with the NQN, as a lookup would
// require of it.
bool reports_nqn(const std::string& path, const std::string& nqn) {
  NvmeInfo info;
  // Trailing blanks are dropped from the wanted NQN only; the reported one is compared as it
  // stands.
  return dravo_os_nvme_get_info(path, info) == 0 && info.nqn == without_trailing_blanks(nqn);
}

int unbind_path(const std::string& name, const std::string& controller_path) {
  const int rc = switch_at_run_time(controller_path, false);
  if (rc < 0)
    spdlog::error("unbind {} failed", name);
  else
    spdlog::debug("unbind {} done", name);
  return rc;
}

}  // namespace

int bind_nqn(const std::string& nqn, std::string* controller_path,
             const std::string& listed_path) {
  spdlog::debug("bind {}", nqn);
  std::string path = listed_path;
  // A listed path may be out of date, so it is used only while the controller there still reports
  // the NQN.
  if (path.empty() || !reports_nqn(path, nqn)) {
    if (const int rc = get_devpath_by_nqn(nqn, path, false); rc < 0) {
      // Not found under the inbox driver, the controller may already be bound, which counts as
      // success. If this lookup fails too, the first lookup's code is returned.
      if (get_devpath_by_nqn(nqn, path, true) == 0) {
        spdlog::debug("nqn {} binded to dravo", nqn);
        if (controller_path) *controller_path = path;
        return 0;
      }
      spdlog::error("Failed to get devpath of nqn {}", nqn);
      return rc;
    }
  }
  if (controller_path) *controller_path = path;
  const int rc = switch_at_run_time(path, true);
  if (rc < 0)
    spdlog::error("bind {} failed", nqn);
  else
    spdlog::debug("bind {} done", nqn);
  return rc;
}

int unbind_nqn(const std::string& nqn) {
  spdlog::debug("unbind {}", nqn);
  std::string path;
  // Only controllers of the storage driver are searched, so one that is already back with the
  // inbox driver yields an error here.
  if (const int rc = get_devpath_by_nqn(nqn, path, true); rc < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return unbind_path(nqn, path);
}

int unbind_controller_driver(const std::string& name, const std::string& controller_path) {
  spdlog::debug("unbind {}", name);
  return unbind_path(name, controller_path);
}

int unbind_unconfigured_controllers(const std::vector<std::string>& configured) {
  std::set<std::string> keep;
  for (const std::string& identity : configured) {
    std::string path;
    // A configured drive that is not bound adds no path and is no error.
    if (get_devpath_by_nqn(identity, path, true) == 0) keep.insert(path);
  }
  std::set<std::string> bound;
  if (const int rc = dravo_os_nvme_list(bound, true); rc < 0) return rc;
  // With A and B bound and only A in `keep`, B alone is switched.
  for (const std::string& path : bound)
    if (!keep.count(path)) set_nvme_driver(to_wide_string(path, CP_UTF8), false);
  return 0;
}
