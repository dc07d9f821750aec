// NVMe controllers: listing by owning driver, identity, and the lookups from
// an NQN to the controller's path, PCI location, slot location and NUMA node.
//
// A controller is owned by the inbox driver while its INF is "stornvme.inf",
// by the storage driver while its driver description is "Dravo NVMe
// Controller". Lookups by NQN that do not know the owner try the inbox driver
// first and the storage driver second.
//
//   std::string path;
//   if (get_devpath_by_nqn(nqn, path, false) == 0) ... // under the inbox driver
#pragma once

#include <cstdint>
#include <set>
#include <string>

// The capability record of a controller. On this platform it is not read:
// every field is 0 and queue_len holds kNvmeCapabilitiesNotRead.
struct NvmeCapabilityInfo {
  std::uint32_t mdts;        // transfers of 2^mdts pages; 0: no limit
  std::uint32_t lba_shift;   // log2 of the logical block size
  std::uint32_t mpsmin;      // memory page size minimum exponent
  std::uint32_t queue_len;   // largest I/O queue in entries
  std::uint32_t timeout_ms;  // controller ready time-out
};
static_assert(sizeof(NvmeCapabilityInfo) == 20);

inline constexpr std::uint32_t kNvmeCapabilitiesNotRead = 0xDEADBEEF;

// What Identify Controller and Identify Namespace 1 tell of a controller.
struct NvmeInfo {
  std::string nqn;
  std::string model;         // the 40 bytes as they stand, blanks kept
  std::string serial;        // 20 bytes
  std::string firmware_rev;  // 8 bytes
  std::uint64_t bytes = 0;   // size of namespace 1
  std::string transport;     // always "pcie"
};

// Paths of the storage-port interfaces owned by the inbox driver (false) or
// by the storage driver (true), ascending by byte value. Returns 0.
int dravo_os_nvme_list(std::set<std::string>& paths, bool dravo);

// Identifies the controller behind a controller, disk or volume path. 0, the
// negated Win32 error of the open, or the failing identify's result (the NQN
// is set when only the namespace identify fails). `capabilities`, when
// given, is set to the not-read record.
int dravo_os_nvme_get_info(const std::string& path, NvmeInfo& info,
                           NvmeCapabilityInfo* capabilities = nullptr);

// The first controller of the owner, in path order, reporting the NQN
// (trailing blanks of `nqn` ignored). 0 or -2.
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool dravo);

// The controller's own packed PCI location. 0, the lookup's result, -2 or -22.
int get_bdf_by_nqn(const std::string& nqn, std::uint64_t& location, bool dravo);
// The packed PCI location of the controller's parent, the port of its slot.
int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t& location, bool dravo);

// The NUMA node of the open path. 0, or the negated Win32 error with node -1.
int get_numa_node_by_devpath(const std::string& path, int& node);
// The node of the controller, inbox driver first. -2 (node -1) when neither driver has it.
int get_numa_node_by_nqn(const std::string& nqn, int& node);
