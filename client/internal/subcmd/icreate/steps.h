// The prompt steps of icreate: each fetches its candidates from the server where it needs
// them, asks, and answers the choice or the error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/internal/dvapi/api_client.h"

namespace dravoctl::subcmd::icreate {

struct Session {
  api::DravoAPIClient& client;
  api::Deadline deadline;
};

Result<dvapi::DriveGroupMode> SelectRAIDMode();
Result<std::vector<std::uint32_t>> SelectPhysicalDrives(Session& s);
Result<bool> DriveGroupCreateConfirm();
// Devices not bound to the RAID driver, on the NUMA node unless it is -1.
Result<std::vector<std::string>> SelectNVMeDrives(Session& s, std::int32_t numa_node);
Result<bool> PhysicalDriveCreateConfirm();
Result<dvapi::DriveGroupAbstract> SelectDriveGroup(Session& s);
Result<std::uint64_t> AskVirtualDriveSize(std::uint64_t free_bytes);
Result<bool> VirtualDriveCreateConfirm();

// The menu lines.
std::string PhysicalDriveLine(const dvapi::PhysicalDriveInfo& pd);
std::string NVMeDriveLine(const dvapi::NVMeDrive& drive);
std::string DriveGroupLine(const dvapi::DriveGroupAbstract& dg);

}  // namespace dravoctl::subcmd::icreate
