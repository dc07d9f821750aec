// set_nvme_driver: installs the driver of choice on one controller's device.
#include <cstdint>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/win32_newdev.h"
#include "server/hw/disks/device_info_list.h"
#include "server/hw/disks/device_text.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/hw/sys/text_convert.h"
#include <cerrno>

namespace {

constexpr char16_t kDravoDriverDesc[] = u"Dravo NVMe Controller";
// A driver detail names its INF by full path, so the whole path is compared here, not the bare
// file name.
constexpr char16_t kInboxInfFile[] = u"C:\\Windows\\INF\\stornvme.inf";
constexpr std::size_t kDescriptionBytes = 8192;

std::string narrow(const char16_t* text) { return to_narrow_string(text, CP_UTF8); }

// The compatible drivers of a device, listed for the lifetime of this object.
class CompatibleDrivers {
 public:
  // Keeps a reference to `device` and does not own `set`: both must outlive this object, since the
  // destructor uses them again.
  CompatibleDrivers(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device)
      : set_(set), device_(device),
        built_(plat::SetupDiBuildDriverInfoList(set, &device, plat::SPDIT_COMPATDRIVER)) {}
  ~CompatibleDrivers() {
    if (built_) plat::SetupDiDestroyDriverInfoList(set_, &device_, plat::SPDIT_COMPATDRIVER);
  }
  // A copy would destroy the same driver list a second time.
  CompatibleDrivers(const CompatibleDrivers&) = delete;
  CompatibleDrivers& operator=(const CompatibleDrivers&) = delete;

  bool built() const { return built_; }

  // A single pass: the index advances with each call and cannot be reset. False means the end of
  // the list or a failed call. The size field has to be set again because the line before clears
  // the whole structure.
  bool next(plat::SP_DRVINFO_DATA_V2_W& driver) {
    driver = {};
    driver.cbSize = sizeof driver;
    return plat::SetupDiEnumDriverInfoW(set_, &device_, plat::SPDIT_COMPATDRIVER, index_++, &driver);
  }

  // The driver's INF file; false when its detail cannot be read.
  bool inf_file(plat::SP_DRVINFO_DATA_V2_W& driver, std::u16string& inf) {
    plat::DWORD size = 0;
    // Sizing call: without a buffer it is expected to fail, and only the size it reports matters,
    // so its result is not checked.
    plat::SetupDiGetDriverInfoDetailW(set_, &device_, &driver, nullptr, 0, &size);
    // Covers a sizing call that reported nothing: the buffer must at least hold the fixed
    // structure, whose fields are accessed below.
    size = std::max<plat::DWORD>(size, sizeof(plat::SP_DRVINFO_DETAIL_DATA_W));
    // Eight-byte words give the buffer the alignment the structure needs. The extra word makes up
    // for the rounding down: 1570 bytes give 196 + 1 words, which is 1576 bytes.
    std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1, 0);
    auto* detail = reinterpret_cast<plat::SP_DRVINFO_DETAIL_DATA_W*>(buffer.data());
    // The API expects the size of the fixed structure here; the size of the whole buffer goes in
    // as an argument.
    detail->cbSize = sizeof(plat::SP_DRVINFO_DETAIL_DATA_W);
    if (!plat::SetupDiGetDriverInfoDetailW(set_, &device_, &driver, detail, size, &size))
      return false;
    inf = detail->InfFileName;
    return true;
  }

 private:
  const plat::HDEVINFO set_;
  plat::SP_DEVINFO_DATA& device_;
  const bool built_;
  plat::DWORD index_ = 0;
};

// Installs the first compatible driver that is the one of choice.
int install_driver_of_choice(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device, bool bind) {
  CompatibleDrivers drivers(set, device);
  if (!drivers.built()) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  plat::SP_DRVINFO_DATA_V2_W driver;
  while (drivers.next(driver)) {
    std::u16string inf;
    // An unreadable detail ends the search at once, even when binding, where the choice rests on
    // the description alone.
    if (!drivers.inf_file(driver, inf)) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", plat::GetLastError());
      return -EINVAL;
    }
    spdlog::debug("Compat Driver: {}", narrow(driver.Description));
    // Binding goes by the driver's description, unbinding by its INF file, so the description of
    // the inbox driver does not matter.
    const bool chosen = bind ? equals_ignoring_case(driver.Description, kDravoDriverDesc)
                             : equals_ignoring_case(inf, kInboxInfFile);
    if (!chosen) continue;
    spdlog::debug("Set driver to {}", narrow(driver.Description));
    plat::BOOL reboot = plat::FALSE;
    // Passing the entry makes Windows install this very driver; with null it would pick the best
    // match itself. The entry comes from the list `drivers` holds, which is still alive here.
    if (!plat::DiInstallDevice(nullptr, set, &device, &driver, 0, &reboot)) {
      spdlog::error("DiInstallDevice failed: {}", plat::GetLastError());
      return -EINVAL;
    }
    // A pending reboot still counts as success; the caller learns of it only through the log.
    if (reboot) spdlog::info("Please reboot to finish!!!\n");
    return 0;
  }
  // Nothing installed: the controller stays where it was, which the caller must learn.
  spdlog::error("No compatible driver to {}", bind ? "bind to dravo" : "unbind from dravo");
  return -EINVAL;
}

// Reads the current driver first and installs only when the state has to change. With `bind`
// false, a driver with any other description counts as unbound already, so nothing is installed
// and the result is 0.
int switch_driver(plat::HDEVINFO set, plat::SP_DEVINFO_DATA& device, bool bind) {
  std::u16string description;
  if (!read_string_property(set, device, plat::DEVPKEY_Device_DriverDesc, kDescriptionBytes,
                            description)) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", plat::GetLastError());
    return -EINVAL;
  }
  const bool bound = equals_ignoring_case(description, kDravoDriverDesc);
  spdlog::debug("Current driver '{}'; dravo_binded={}, {}", narrow(description.c_str()), bound,
                bind ? "bind to dravo" : "unbind from dravo");
  if (bound == bind) {
    spdlog::debug("Driver already binded");
    return 0;
  }
  return install_driver_of_choice(set, device, bind);
}

}  // namespace

int set_nvme_driver(const std::u16string& controller_path, bool bind) {
  DeviceInfoList list;
  plat::SP_DEVINFO_DATA device{};
  int rc = open_interface_device(controller_path, list, device);
  if (!list.valid()) return rc;  // nothing was set up
  // Runs only once the device was found; otherwise the error of the open is kept and returned.
  if (rc == 0) rc = switch_driver(list.get(), device, bind);
  spdlog::debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
  return rc;
}
