// The checks that the drive operations of the service share: whether a list
// of drives may form a new drive group, whether a drive holds a member's
// share, whether an NVMe controller's
// capabilities suit the GPU kernels, and the trimming of drive identity texts.
//
//   std::ostringstream why;
//   if (!ValidateDriveGroupDrives(dvapi::DGM_RAID5, members, why)) refuse(why.str());
//
// Each only answers; the caller chooses the status. Pure functions, callable
// from any thread (the drives are only read).
#pragma once

#include <cstdint>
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

// Empty when a drive of `sectors` data sectors holds a member share of
// `member_sectors` (DravoDriveGroup::member_sectors), else the reason,
// "<name> is too small (<sectors> < <member_sectors>)". Both sizes leave the
// copy area out, so a shorter drive would have its copies inside member data.
std::string CheckMemberSize(const std::string& name, std::uint64_t sectors, std::uint64_t member_sectors);

// A copy without trailing blanks, tabs, carriage returns and line feeds.
std::string TrimWhitespace(const std::string& text);
