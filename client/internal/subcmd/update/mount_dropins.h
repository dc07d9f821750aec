// The systemd drop-in files that bind a mount unit to dravo.service:
// /etc/systemd/system/<unit>.mount.d/override.conf, holding exactly kDropInText. A file there
// with any other content is not ours and is never touched.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd::update {

inline constexpr char kDropInText[] = "[Unit]\nBindsTo=dravo.service\nAfter=dravo.service\n";
static_assert(sizeof kDropInText - 1 == 49);

// /data/db -> data-db (at most 128 "/"); no other escaping, so "-" does not come back.
std::string UnitName(const std::string& mount_point);
// data-db -> /data/db (at most 128 "-").
std::string MountPointOfUnit(const std::string& unit);

// Removes our drop-ins (and their then empty folders) whose mount point is not depended, in
// the listing's order; answers the mount points removed. Failures are ignored.
std::vector<std::string> RemoveStaleDropIns(const std::vector<std::string>& depended);
// Writes the drop-in of every depended mount point again; answers the ones that failed with
// their errors.
std::map<std::string, Error> WriteDropIns(const std::vector<std::string>& depended);

}  // namespace dravoctl::subcmd::update
