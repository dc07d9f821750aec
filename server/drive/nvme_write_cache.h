// The volatile write cache of an NVMe drive reached by its device path, shared
// by the NVMe PCIe and NVMe-oF kinds. `features` is the path's capability word.
#pragma once

#include <cstdint>
#include <string>

// Answers 0 (off) without asking a drive that has no cache.
int nvme_drive_get_vwc(int pd_id, const std::string& path, std::uint64_t features,
                       std::uint8_t& enabled);
// -129 for a drive without a cache; on success PDF_VWC_OFF is set in `flags`.
int nvme_drive_set_vwc(int pd_id, const std::string& path, std::uint64_t features, int value,
                       std::uint32_t& flags);
