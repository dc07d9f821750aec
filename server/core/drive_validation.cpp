/*
 * Refuses unsuitable drives and controllers with a readable reason, changing nothing itself. The
 * group check looks at the member count before it looks at a drive, then stops at the first drive
 * that fails. The size and capability checks return their reason as text, so an empty string means
 * acceptance. All of them report a single reason even when several apply.
 */
#include "server/core/drive_validation.h"

#include <cstdint>
#include <sstream>

#include "dravoapi_public.pb.h"
#include "server/drive/physical_drive.h"
#include "server/base/state_names.h"
#include "server/hw/nvme/nvme_controllers.h"

namespace {

bool member_count_fits(int mode, std::size_t count) {
  switch (mode) {
    case dvapi::DGM_RAID0: return count >= 1;
    case dvapi::DGM_RAID1: return count >= 2;
    // Mirrored pairs need an even count: 4 drives fit, 5 do not.
    case dvapi::DGM_RAID10: return count >= 2 && count % 2 == 0;
    case dvapi::DGM_RAID5: return count >= 3;
    case dvapi::DGM_RAID6: return count >= 4;
    // A mode not listed here is refused whatever the count.
    default: return false;
  }
}

}  // namespace

bool ValidateDriveGroupDrives(int mode, const std::vector<std::shared_ptr<DravoPhysicalDrive>>& members,
                              std::ostream& message) {
  if (!member_count_fits(mode, members.size())) {
    message << "Invalid number of PDs for " << raid_level_name(mode) << ": " << members.size();
    return false;
  }
  // The state first: an online spare is refused as not unconfigured.
  for (const auto& drive : members) {
    if (drive->state() != dvapi::PDS_UNCONFIGURED_GOOD) {
      message << "PD" << drive->pd_id() << " guid " << drive->guid()
              << " not in valid state: " << pd_state_name(drive->state());
      return false;
    }
    if (drive->flags() & dvapi::PDF_HOTSPARE) {
      message << "PD" << drive->pd_id() << " guid " << drive->guid() << " is hotspare";
      return false;
    }
  }
  return true;
}

std::string CheckMemberSize(const std::string& name, std::uint64_t sectors, std::uint64_t member_sectors) {
  if (sectors >= member_sectors) return {};
  return name + " is too small (" + std::to_string(sectors) + " < " + std::to_string(member_sectors) + ")";
}

std::string CheckNvmeCapabilities(const NvmeCapabilityInfo& capabilities) {
  // Must come first, or the marker would be judged as a real queue length below.
  if (capabilities.queue_len == kNvmeCapabilitiesNotRead) return {};
  std::ostringstream reason;
  // MDTS is a power of two: 4 means 16 pages and is refused, 5 means 32 and passes. Zero passes
  // too, as NVme defines it as no limit.
  if (capabilities.mdts >= 1 && capabilities.mdts <= 4) {
    reason << "MDTS is too small: " << (1u << capabilities.mdts) << " pages";
  } else if (capabilities.mpsmin != 0) {
    // The block size is looked at only once the queue length suffices, so a short queue hides a
    // bad block size. Shifts 9 and 12 are 512 and 4096 bytes.
    reason << "MPSMIN is not supported: " << capabilities.mpsmin;
  } else if (capabilities.queue_len > 255) {
    if (capabilities.lba_shift != 9 && capabilities.lba_shift != 12) {
      reason << "LBA size is not supported: ";
      // The shift comes from the device; one that overflows is written as a power.
      if (capabilities.lba_shift < 64)
        reason << (std::uint64_t{1} << capabilities.lba_shift);
      else
        reason << "2^" << capabilities.lba_shift;
    }
  } else {
    reason << "queue len is too small: " << capabilities.queue_len;
  }
  return reason.str();
}

std::string TrimWhitespace(const std::string& text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  // Leading blanks stay: " S1 " ends at index 2, so three characters are kept.
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}
