// NVMe controllers: listing by owning driver, identity, and the lookups from
// an NQN to the controller's path, and from the path to its PCI location, slot
// location and NUMA node.
//
// A controller is owned by the inbox driver while its INF is "stornvme.inf",
// by the storage driver while its driver description is "Dravo NVMe
// Controller".
//
//   std::string path;
//   if (get_devpath_by_nqn(nqn, path, false) == 0) ... // under the inbox driver
#pragma once

#include <cstdint>
#include <map>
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

// The path of each NQN's controller as get_devpath_by_nqn finds it, from one
// listing and one identify per controller: for a caller that looks up many
// controllers at once, where a lookup each would identify them all each time.
class NvmeControllerPaths {
 public:
  // Lists the owner's controllers afresh. 0, or the listing's negative result.
  int build(bool dravo);
  // The path of the controller reporting the NQN (trailing blanks ignored), or null.
  const std::string* find(const std::string& nqn) const;

 private:
  std::map<std::string, std::string> paths_;  // by NQN
};

// The packed PCI location of the controller at `path` (a path
// get_devpath_by_nqn gives). 0, -2 or -22.
int get_bdf_by_devpath(const std::string& path, std::uint64_t& location);
// The packed PCI location of the controller's parent, the port of its slot.
int get_slot_bdf_by_devpath(const std::string& path, std::uint64_t& location);

// The NUMA node of the open path. 0, or the negated Win32 error with node -1.
int get_numa_node_by_devpath(const std::string& path, int& node);
