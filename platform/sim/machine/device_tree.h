// The device tree as SetupAPI, CfgMgr and newdev see it: one node per device
// with its properties, its device interface (if any) and the drivers that
// could drive it. Built afresh from the machine for every device information
// set, so a set is a snapshot.
#pragma once

#include "platform/sim/wide_text.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/machine/machine_config.h"
#include "platform/win32_setupapi.h"

namespace sim {

struct DriverChoice {
  std::u16string description;
  std::u16string inf_file;  // full path, "C:\Windows\INF\stornvme.inf"
  std::u16string provider;
  ControllerOwner owner;
};

struct DeviceNode {
  std::string instance_id;
  std::vector<std::pair<plat::DEVPROPKEY, std::u16string>> properties;  // string properties
  std::optional<plat::GUID> interface_class;
  std::string interface_path;
  bool interface_active = true;
  std::vector<DriverChoice> compatible_drivers;
  std::string controller_id;  // NVMe controllers: whose driver an install changes

  const std::u16string* property(const plat::DEVPROPKEY& key) const {
    for (const auto& [k, v] : properties)
      if (k == key) return &v;
    return nullptr;
  }
};

// The driver texts of each owner of an NVMe controller.
DriverChoice driver_choice(ControllerOwner owner);

// The names of an NVMe controller's two nodes, its slot's port and itself:
// fixed by its configuration, so worked out once.
struct ControllerNodeNames {
  std::string port_instance_id;
  std::string instance_id;
  std::string interface_path;
};
ControllerNodeNames controller_node_names(const NvmeControllerConfig& config);

// The nodes themselves; `pdo` numbers their physical device objects, which
// follow the order of the controllers present.
DeviceNode slot_port_node(const NvmeControllerConfig& config, const ControllerNodeNames& names, int pdo);
DeviceNode controller_node(const NvmeControllerConfig& config, const ControllerNodeNames& names,
                           const DriverChoice& driver, int pdo);


}  // namespace sim
