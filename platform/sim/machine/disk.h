// A disk of the machine: an NVMe namespace under the operating system's
// driver, a SCSI or SATA disk, the boot disk, or a disk another part of the
// machine exports (the storage driver's virtual drives).
//
// It holds what does not change while the machine runs: its identity (vendor,
// product, serial, device identification designators), its interface path and
// device instance, its geometry and where its blocks live. What does change
// (present, read-only, offline, cache settings, disk number) is shared state
// of the machine (Machine::disk_state).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine/block_store.h"
#include "platform/sim/machine/fault_knobs.h"
#include "platform/sim/machine/machine_config.h"
#include "platform/win32_types.h"

namespace sim {

class NvmeController;

struct DiskIdentity {
  std::string vendor;    // up to 8 characters in the path
  std::string product;   // up to 16 characters in the path
  std::string revision;
  std::string serial;
  std::uint32_t bus_type = 0;  // STORAGE_BUS_TYPE
  std::vector<DesignatorConfig> designators;
  std::optional<std::string> friendly_name;  // default "<vendor> <product> SCSI Disk Device"
};

class Disk {
 public:
  Disk(std::string id, DiskIdentity identity, std::shared_ptr<BlockStore> store,
       std::uint32_t sector_size, int numa_node,
       std::shared_ptr<NvmeController> controller = nullptr);

  const std::string& id() const { return id_; }
  const DiskIdentity& identity() const { return identity_; }
  // "\\?\scsi#disk&ven_<vendor>&prod_<product>#<instance>#{53f56307-...}", lower case.
  const std::string& interface_path() const { return interface_path_; }
  // "SCSI\DISK&VEN_<VENDOR>&PROD_<PRODUCT>\<instance>".
  const std::string& instance_id() const { return instance_id_; }
  // Empty when the disk has no friendly name.
  const std::string& friendly_name() const { return friendly_name_; }
  BlockStore& store() const { return *store_; }
  std::uint64_t size() const { return store_->size(); }
  std::uint32_t sector_size() const { return sector_size_; }
  int numa_node() const { return numa_node_; }
  // The controller of an NVMe namespace disk, else null.
  NvmeController* controller() const { return controller_.get(); }
  // Knobs: "CreateFile", "ReadFile", "WriteFile", "DeviceIoControl" and the
  // name of each control request ("IOCTL_STORAGE_QUERY_PROPERTY", ...).
  FaultKnobs& faults() { return faults_; }

 private:
  const std::string id_;
  const DiskIdentity identity_;
  const std::shared_ptr<BlockStore> store_;
  const std::uint32_t sector_size_;
  const int numa_node_;
  const std::shared_ptr<NvmeController> controller_;
  std::string interface_path_;
  std::string instance_id_;
  std::string friendly_name_;
  FaultKnobs faults_;
};

// The text of a GUID, "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}" (lower case).
std::string guid_text(const plat::GUID& guid);
// A stable 32-bit hash of a text, for instance ids that do not change between runs.
std::uint32_t stable_hash(std::string_view text);

}  // namespace sim
