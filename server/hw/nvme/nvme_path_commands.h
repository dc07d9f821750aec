// NVMe commands on a path (controller, NVMe disk or volume): each opens the
// path, runs one command and closes it. An open failure is logged and
// returned as the negated Win32 error.
#pragma once

#include <cstdint>
#include <string>

#include "server/hw/nvme/nvme_commands.h"

// The capability word (kNvmeCap* of nvme_identify_data.h) from Identify
// Controller and Identify Namespace 1; the controller's bits stay set when
// only the namespace identify fails.
int nvme_identify_by_devpath(const std::string& path, std::uint64_t& capabilities);
// The S.M.A.R.T. / health log; copied out only on success.
int nvme_get_smart_by_devpath(const std::string& path, NvmeSmartLog& log);
// Whether the volatile write cache is on; set only on success.
int nvme_get_feature_by_devpath(const std::string& path, bool& enabled);
int nvme_set_feature_by_devpath(const std::string& path, bool enable);
// Deallocates every block of the disk.
int nvme_dealloc_by_devpath(const std::string& path);
