/*
 * Runs NVMe commands on a controller named by path instead of by handle. Each function hands its
 * command to on_path, which opens the device, runs the command on the handle and passes its result
 * back; when the open fails, the command does not run.
 */
#include "server/hw/nvme/nvme_path_commands.h"

#include <spdlog/spdlog.h>

#include "server/hw/sys/scoped_handle.h"

namespace {

// The handle lives only for this call, so a command must not keep it.
template <class Command>
int on_path(const std::string& path, Command command) {
  ScopedHandle handle;
  if (const int rc = open_device_logged(path, handle); rc < 0) return rc;
  return command(handle.get());
}

}  // namespace

int nvme_identify_by_devpath(const std::string& path, std::uint64_t& capabilities) {
  capabilities = 0;
  return on_path(path, [&](plat::HANDLE handle) {
    NvmeIdentifyData data{};
    if (const int rc = nvme_identify_ctrl(handle, data); rc < 0) {
      spdlog::error("Failed to identify {}: {}", path, rc);
      return rc;
    }
    // Has to come before the second identify, which reuses the buffer. If that one fails, the
    // caller still holds these controller bits beside the error.
    capabilities |= nvme_controller_capabilities(data);
    if (const int rc = nvme_identify_ns(handle, 1, data); rc < 0) {
      spdlog::error("Failed to identify {} ns: {}", path, rc);
      return rc;
    }
    capabilities |= nvme_namespace_capabilities(data);
    return 0;
  });
}

int nvme_get_smart_by_devpath(const std::string& path, NvmeSmartLog& log) {
  return on_path(path, [&](plat::HANDLE handle) {
    // Read into a local first, so a failed command leaves the caller's log untouched.
    NvmeSmartLog read{};
    const int rc = nvme_get_smart_log(handle, read);
    if (rc == 0) log = read;
    return rc;
  });
}

int nvme_get_feature_by_devpath(const std::string& path, bool& enabled) {
  return on_path(path, [&](plat::HANDLE handle) {
    std::uint32_t cdw0 = 0;
    const int rc = nvme_get_feature(handle, kNvmeFeatureVolatileWriteCache, 0, cdw0);
    // Any nonzero answer counts as enabled; on failure `enabled` keeps its value.
    if (rc == 0) enabled = cdw0 != 0;
    return rc;
  });
}

int nvme_set_feature_by_devpath(const std::string& path, bool enable) {
  return on_path(path, [&](plat::HANDLE handle) {
    return nvme_set_feature(handle, kNvmeFeatureVolatileWriteCache, enable ? 1 : 0);
  });
}

int nvme_dealloc_by_devpath(const std::string& path) {
  return on_path(path, [](plat::HANDLE handle) { return nvme_dealloc(handle); });
}
