// NVMe commands through the storage requests of Windows, on an open handle
// of a controller, an NVMe disk or a volume on one.
#pragma once

#include <array>
#include <cstdint>

#include "platform/win32_types.h"
#include "server/hw/nvme/nvme_identify_data.h"

inline constexpr std::uint8_t kNvmeFeatureVolatileWriteCache = 6;

using NvmeSmartLog = std::array<std::uint8_t, 512>;

// Each returns 0, or after logging -22 (request refused or answer not valid;
// -5 for a refused feature request). The records live on the stack, so the
// allocation failure (-12) of the heap-based form cannot happen.
int nvme_identify_ctrl(plat::HANDLE handle, NvmeIdentifyData& data);
int nvme_identify_ns(plat::HANDLE handle, std::uint32_t nsid, NvmeIdentifyData& data);
int nvme_get_smart_log(plat::HANDLE handle, NvmeSmartLog& log);
int nvme_get_feature(plat::HANDLE handle, std::uint8_t feature, std::uint32_t cdw11,
                     std::uint32_t& cdw0);
int nvme_set_feature(plat::HANDLE handle, std::uint8_t feature, std::uint32_t cdw11);
// Deallocates every block of the namespace.
int nvme_dealloc(plat::HANDLE handle);
