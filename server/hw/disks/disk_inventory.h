// A snapshot of the NVMe disks Windows shows through the inbox driver: one
// NvmeCtrlInfo per controller NQN and an index from namespace WWID to NQN.
// Each caller builds its own and throws it away after use.
//
//   DiskInventory inventory;
//   list_disks(inventory);
//   auto it = inventory.controllers.find(nqn);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dravoapi_public.pb.h"

struct NvmeNsEntry {
  std::string kind = "ns";
  int nsid = 0;
  std::string wwid;
  std::uint64_t size_bytes = 0;
  std::string dev_path;
};

struct NvmeCtrlAttr {
  std::string kind = "ctrl";
  std::string bdf;  // the controller's own PCI location, "dddd:bb:dd.f"
  std::string controller_path;  // the controller's own path under the inbox driver
  std::string transport;
  std::string dev_path;  // the disk path the controller was found through
  int numa_node = -1;
};

struct NvmeNsRef {
  std::string nqn;
  int nsid = 0;
};

struct NvmeCtrlInfo {
  std::string name;
  std::string nqn;
  std::string model;  // the disk's product id, else the Identify model number
  std::string serial;
  std::string firmware_rev;
  std::map<int, NvmeNsEntry> namespaces;
  std::map<std::string, NvmeCtrlAttr> attributes;

  // The bdf of the first attribute entry; empty without one.
  std::string slot_bdf() const;
  // The node of the first attribute entry; -1 without one.
  int numa_node() const;
  // The controller path of the first attribute entry; empty without one.
  std::string controller_path() const;
  // False when an attribute entry has the transport "pcie": the drive is
  // then NVMe over PCIe, else NVMe over fabric.
  bool is_not_pcie() const;
};

struct DiskInventory {
  std::map<std::string, NvmeCtrlInfo> controllers;   // by NQN
  std::map<std::string, NvmeNsRef> namespaces_by_wwid;
};

// Adds the NVMe disks of the inbox driver, replacing entries of the same NQN
// or WWID. A disk that cannot be identified, located or measured is left out.
// Returns 0.
int list_disks(DiskInventory& inventory);

// The identity text and drive type a disk path would have as a physical
// drive: the NQN and PDT_NVME_PCI for an NVMe disk of the inbox driver, the
// WWID text and PDT_SCSI for any other disk. -22 for a disk of the storage
// driver (outputs untouched), or the identity lookup's negative result.
int get_pd_guid_by_devpath(const std::string& path, std::string& identity,
                           dvapi::PhysicalDriveType& type);
