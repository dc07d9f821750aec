// The machine description: what the machine file says, checked.
//
// parse_machine_config reads the sections of the machine file this part of the
// machine owns (system, pci, storage_driver, nvme, disks, volumes, and the GPU's
// PCI location) into plain records. A bad file is refused with a message that
// names the file and the line:
//
//   std::string error;
//   sim::MachineConfig config;
//   if (sim::parse_machine_config(node, "lab.yaml", &config, &error) < 0) fail(error);
//   // error: "lab.yaml: line 12: nvme.controllers[2]: unknown key 'sise'"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/sim/machine/pci_location.h"

namespace sim {

// Who drives an NVMe controller: the operating system's inbox driver, the
// storage driver, or another maker's driver.
enum class ControllerOwner { Inbox, Dravo, Other };

// "inbox", "dravo" or "other".
std::string_view owner_name(ControllerOwner owner);
std::optional<ControllerOwner> owner_from_name(std::string_view name);

struct SystemConfig {
  std::string cpu_brand;
  std::uint32_t windows_build = 20348;
  std::uint32_t windows_revision = 1;
};

// A self-encrypting controller's TCG TPer (opal_tper.h).
struct OpalConfig {
  std::string ssc = "opal2";  // opal2, opal1, enterprise or none
  std::uint16_t base_comid = 0x07FE;
  std::string password;       // Admin1's PIN is derived from it
  std::string salt;           // bytes
  std::uint32_t iterations = 75000;
};

struct NvmeControllerConfig {
  std::string id;
  PciLocation pci;
  PciLocation port;  // the downstream port of the controller's slot
  std::uint32_t slot = 0;
  std::uint16_t vendor_id = 0x1D7A;
  std::uint16_t device_id = 0x0510;
  std::uint16_t subsystem_vendor_id = 0x1D7A;
  std::string nqn;  // empty: the controller reports none
  std::string model = "Dravo Sim NVMe SSD";
  std::string serial;
  std::string firmware = "1.0.0";
  std::uint32_t version = 0x00010400;  // NVMe 1.4
  std::uint64_t size = 2ull << 30;
  std::uint32_t lba_shift = 9;
  std::uint32_t io_queues = 64;
  std::uint32_t queue_entries = 1024;
  std::uint32_t mdts_pages = 64;  // a power of two
  std::uint32_t doorbell_stride = 4;
  std::uint32_t timeout_ms = 30000;
  int numa_node = 0;
  bool vwc = true;
  bool in_memory = false;  // blocks in this process's memory, not in the image file
  std::uint16_t oacs = 0;
  std::uint16_t oncs = 0x4;  // dataset management
  std::uint8_t dlfeat = 0x1;  // deallocated blocks read as zeros
  std::uint16_t temperature_k = 310;
  // The slot port's LEDs: an NPEM capability, whether it reports itself
  // Capable, and the Slot Control attention and power indicators.
  bool npem = true;
  bool npem_capable = true;
  bool indicators = true;
  ControllerOwner owner = ControllerOwner::Inbox;
  std::optional<OpalConfig> opal;  // a self-encrypting drive; OACS then reports Security Send/Receive
  // The compatible drivers offered for the controller, in enumeration order.
  std::vector<ControllerOwner> compat_drivers = {ControllerOwner::Inbox, ControllerOwner::Dravo};
};

// One device identification designator (STORAGE_IDENTIFIER).
struct DesignatorConfig {
  std::uint32_t type = 0;         // StorageIdType*
  std::uint32_t association = 0;  // StorageIdAssoc*
  std::uint32_t code_set = 0;     // StorageIdCodeSet*
  std::string bytes;
};

struct DiskConfig {
  std::string id;
  std::string bus = "scsi";  // scsi or sata
  std::string vendor;
  std::string product;
  std::string revision = "1.0";
  std::string serial;
  std::optional<std::string> friendly_name;  // empty text: the disk has none
  std::uint64_t size = 0;
  std::uint32_t sector_size = 512;
  std::vector<DesignatorConfig> designators;
  int numa_node = 0;
};

struct VolumeConfig {
  char letter = 0;  // 0: no drive letter
  std::string guid;  // "{...}" of the volume GUID path
  std::vector<std::string> disks;  // ids of disks or NVMe controllers, in extent order
};

struct MachineConfig {
  SystemConfig system;
  std::string cpu_die = "none";  // xcc, mcc or none
  bool storage_driver = true;
  std::optional<PciLocation> gpu_pci;
  std::vector<NvmeControllerConfig> controllers;
  std::vector<DiskConfig> disks;
  std::vector<VolumeConfig> volumes;
};

// 0, or -22 with `error` naming the source and the line.
int parse_machine_config(const YAML::Node& root, std::string_view source, MachineConfig* out,
                         std::string* error);

// The designators of a WWID text: "naa.<hex>", "eui.<hex>", "t10.<text>" or a
// SCSI name string ("iqn....", "nqn....").
std::optional<DesignatorConfig> designator_from_wwid(std::string_view wwid);

}  // namespace sim
