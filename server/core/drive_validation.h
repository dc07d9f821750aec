// The checks that the drive operations of the service share: whether a list
// of drives may form a new drive group, whether an NVMe controller's
// capabilities suit the GPU kernels, and the trimming of drive identity texts.
//
//   std::ostringstream why;
//   if (!ValidateDriveGroupDrives(dvapi::DGM_RAID5, members, why)) refuse(why.str());
//
// Each only answers; the caller chooses the status. Pure functions, callable
// from any thread (the drives are only read).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct NvmeCapabilityInfo;
class DravoPhysicalDrive;

// True when `members`, in member order, may form a new group of `mode`
// (DriveGroupMode); else false with the reason written to `message`.
bool ValidateDriveGroupDrives(int mode, const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members,
                              std::ostream& message);

// Empty when the controller is acceptable (also when its capabilities were
// not read), else the reason.
std::string CheckNvmeCapabilities(const NvmeCapabilityInfo& capabilities);

// A copy without trailing blanks, tabs, carriage returns and line feeds.
std::string TrimWhitespace(const std::string& text);
