/*
 * Builds the device nodes of an NVMe controller and of the slot port above it from the
 * controller's configuration. The names are made first and passed to both node builders, so that
 * the controller's parent property matches the port's instance id. The driver texts come from the
 * owner, and the physical device object names from a number the caller supplies.
 */
#include "platform/sim/machine/device_tree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/sim/machine/disk.h"

namespace sim {
namespace {

std::u16string pdo_name(int pdo) {
  char buf[40];
  // Padded to four digits: 7 gives \Device\NTPNP_PCI0007.
  std::snprintf(buf, sizeof buf, "\\Device\\NTPNP_PCI%04d", pdo);
  return to_utf16(buf);
}

}  // namespace

DriverChoice driver_choice(ControllerOwner owner) {
  if (owner == ControllerOwner::Dravo)
    return {u"Dravo NVMe Controller", u"C:\\Windows\\INF\\oem12.inf", u"Dravo", owner};
  if (owner == ControllerOwner::Other)
    return {u"Vendor NVMe Controller", u"C:\\Windows\\INF\\oem30.inf", u"Vendor", owner};
  // The fallback for an owner that is neither of the two above.
  return {u"Standard NVM Express Controller", u"C:\\Windows\\INF\\stornvme.inf",
          u"(Standard NVM Express Controllers)", owner};
}

ControllerNodeNames controller_node_names(const NvmeControllerConfig& cfg) {
  ControllerNodeNames names;
  char buf[160];
  // The last field packs device and function into one byte, three bits for the function: device 3,
  // function 1 is 3 << 3 | 1 = 25, printed as 19 in hex.
  std::snprintf(buf, sizeof buf, "PCI\\VEN_8086&DEV_2030&SUBSYS_00000000&REV_07\\3&%08X&0&%02X",
                stable_hash(cfg.port.text()), cfg.port.device << 3 | cfg.port.function);
  names.port_instance_id = buf;
  std::snprintf(buf, sizeof buf, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_00\\4&%08X&0&00%02X",
                cfg.vendor_id, cfg.device_id, cfg.device_id, cfg.subsystem_vendor_id,
                stable_hash(cfg.pci.text()), cfg.pci.device << 3 | cfg.pci.function);
  names.instance_id = buf;
  std::string path = "\\\\?\\" + names.instance_id + "#" + guid_text(plat::GUID_DEVINTERFACE_STORAGEPORT);
  std::replace(path.begin() + 4, path.end(), '\\', '#');
  std::transform(path.begin(), path.end(), path.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
  names.interface_path = path;
  return names;
}

DeviceNode slot_port_node(const NvmeControllerConfig& cfg, const ControllerNodeNames& names, int pdo) {
  // Interface class, interface path and controller id stay empty, so the port offers no interface
  // to open.
  DeviceNode port;
  port.instance_id = names.port_instance_id;
  port.properties = {{plat::DEVPKEY_Device_DeviceDesc, u"PCI Express Downstream Switch Port"},
                     {plat::DEVPKEY_Device_LocationInfo, cfg.port.location_info()},
                     {plat::DEVPKEY_Device_PDOName, pdo_name(pdo)}};
  return port;
}

DeviceNode controller_node(const NvmeControllerConfig& cfg, const ControllerNodeNames& names,
                           const DriverChoice& driver, int pdo) {
  DeviceNode node;
  node.instance_id = names.instance_id;
  node.interface_class = plat::GUID_DEVINTERFACE_STORAGEPORT;
  node.interface_path = names.interface_path;
  // Cuts the folder off: C:\Windows\INF\oem12.inf gives oem12.inf. A name without a backslash
  // stays whole, because npos + 1 wraps to 0.
  const std::u16string inf = driver.inf_file.substr(driver.inf_file.rfind(u'\\') + 1);
  node.properties = {{plat::DEVPKEY_Device_DeviceDesc, driver.description},
                     {plat::DEVPKEY_Device_DriverDesc, driver.description},
                     {plat::DEVPKEY_Device_DriverInfPath, inf},
                     {plat::DEVPKEY_Device_LocationInfo, cfg.pci.location_info()},
                     {plat::DEVPKEY_Device_PDOName, pdo_name(pdo)},
                     {plat::DEVPKEY_Device_Parent, to_utf16(names.port_instance_id)}};
  // Keeps the order of the configuration. The driver in use is not added, so it appears here only
  // when the configuration lists it.
  for (ControllerOwner o : cfg.compat_drivers) node.compatible_drivers.push_back(driver_choice(o));
  node.controller_id = cfg.id;
  return node;
}

}  // namespace sim
