/*
 * Finds NVMe controllers among the present storage-port interfaces and matches them to NQNs. The
 * listing filters devices by driver into an ordered set of paths; each path is then opened and
 * identified, first as a controller, then for namespace 1. The single lookup and the map builder
 * share visit_identified, so they agree on order and on passing over controllers that fail to
 * identify. The map answers from its last build, and both its keys and the queries have trailing
 * blanks removed.
 */
#include "server/hw/nvme/nvme_controllers.h"

#include <functional>

#include <spdlog/spdlog.h>

#include "platform/win32_interface_classes.h"
#include "server/hw/disks/device_info_list.h"
#include "server/hw/nvme/nvme_commands.h"
#include "server/hw/sys/scoped_handle.h"
#include "server/hw/disks/device_text.h"
#include <cerrno>

namespace {

constexpr char16_t kInboxInf[] = u"stornvme.inf";
constexpr char16_t kDravoDriverDesc[] = u"Dravo NVMe Controller";

// Both properties must be readable whichever owner is asked for, so a device lacking one belongs
// to neither. A device under some third driver matches neither test.
bool owned_by(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device, bool dravo) {
  std::u16string description, inf;
  if (!read_string_property(set, device, plat::DEVPKEY_Device_DriverDesc, 4096, description) ||
      !read_string_property(set, device, plat::DEVPKEY_Device_DriverInfPath, 4096, inf))
    return false;
  return dravo ? equals_ignoring_case(description, kDravoDriverDesc)
               : equals_ignoring_case(inf, kInboxInf);
}

}  // namespace

int dravo_os_nvme_list(std::set<std::string>& paths, bool dravo) {
  paths.clear();
  const DeviceInfoList set = present_interfaces(plat::GUID_DEVINTERFACE_STORAGEPORT);
  plat::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
  for (plat::DWORD i = 0; plat::SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
    if (!owned_by(set.get(), device, dravo)) continue;
    std::string path;
    if (read_interface_path(set.get(), device, plat::GUID_DEVINTERFACE_STORAGEPORT, true, path))
      paths.insert(path);
  }
  return 0;
}

int dravo_os_nvme_get_info(const std::string& path, NvmeInfo& info,
                           NvmeCapabilityInfo* capabilities) {
  // Set before the open, so the caller gets the not-read record even when the call fails.
  if (capabilities) *capabilities = NvmeCapabilityInfo{0, 0, 0, kNvmeCapabilitiesNotRead, 0};
  ScopedHandle handle;
  if (const int rc = open_device_logged(path, handle); rc < 0) return rc;
  NvmeIdentifyData data{};
  if (const int rc = nvme_identify_ctrl(handle.get(), data); rc < 0) return rc;
  info.nqn = nvme_controller_nqn(data);
  info.model = nvme_model(data);
  info.serial = nvme_serial(data);
  info.firmware_rev = nvme_firmware(data);
  info.transport = "pcie";
  // Reuses the buffer, so the controller's fields have to be copied out before this. On failure
  // they stay set in `info`, while `bytes` keeps its former value.
  if (const int rc = nvme_identify_ns(handle.get(), 1, data); rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  info.bytes = nvme_namespace_bytes(data);
  return 0;
}

namespace {

// Identifies each controller of the owner in path order until `visit` returns true.
int visit_identified(bool dravo, const std::function<bool(const std::string&, const NvmeInfo&)>& visit) {
  std::set<std::string> controllers;
  if (const int rc = dravo_os_nvme_list(controllers, dravo); rc < 0) {
    spdlog::error("dravo_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const std::string& candidate : controllers) {
    NvmeInfo info;
    // One controller that does not answer must not hide the others. A failing namespace identify
    // also drops it here, although its NQN was read.
    if (const int rc = dravo_os_nvme_get_info(candidate, info); rc < 0) {
      spdlog::debug("dravo_os_nvme_get_info failed: {}", rc);
      continue;
    }
    if (visit(candidate, info)) break;
  }
  return 0;
}

}  // namespace

int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool dravo) {
  const std::string wanted = without_trailing_blanks(nqn);
  bool found = false;
  const int rc = visit_identified(dravo, [&](const std::string& candidate, const NvmeInfo& info) {
    if (info.nqn != wanted) return false;
    path = candidate;
    found = true;
    return true;
  });
  if (rc < 0) return rc;
  return found ? 0 : -ENOENT;
}

int NvmeControllerPaths::build(bool dravo) {
  paths_.clear();
  return visit_identified(dravo, [this](const std::string& candidate, const NvmeInfo& info) {
    paths_.emplace(info.nqn, candidate);  // the first in path order stays
    return false;
  });
}

// The pointer leads into the map: the next build or the end of this object invalidates it.
const std::string* NvmeControllerPaths::find(const std::string& nqn) const {
  const auto found = paths_.find(without_trailing_blanks(nqn));
  return found == paths_.end() ? nullptr : &found->second;
}
