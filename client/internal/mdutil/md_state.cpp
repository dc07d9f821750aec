/*
 * Reduces live array data to short state texts. GetDGState asks GetPDState about each drive until
 * one rebuilds; GetPDState finds the drive's block device, then looks it up in the arrays of the
 * group's virtual drives. Nothing is cached: each array visited is queried afresh, mdadm run
 * included.
 */
#include "client/internal/mdutil/md_state.h"

#include <fmt/format.h>

#include <map>

#include "client/internal/mdutil/md_info.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::mdutil {

namespace {

// The empty text stands for a state file that was empty or unreadable; "rebuild" is the word
// ReadMembers puts in.
std::string MemberState(const std::string& md_state) {
  static const std::map<std::string, std::string> states = {
      {"", "MISSING"},        {"spare", "HOTSPARE"},   {"faulty", "FAILED"},
      {"blocked", "FAILED"},  {"in_sync", "ONLINE"},   {"rebuild", "REBUILD"},
      {"writemostly", "ONLINE"}};
  const auto it = states.find(md_state);
  return it == states.end() ? "UNKNOWN" : it->second;
}

}  // namespace

std::string GetPDState(const dvapi::MDDriveGroup& group, const std::string& nqn) {
  const Result<std::string> device = GetNvmeDevicePath(nqn);
  if (!device.ok()) return "MISSING";
  for (const auto& [id, vd] : group.vds()) {
    const Result<MD> md = GetMDInfoByUUID(vd.md_uuid());
    if (!md.ok()) return "MISSING";
    const auto member = md.value.DeviceState.find(device.value);
    if (member == md.value.DeviceState.end()) return "OFFLINE";
    const std::string state = MemberState(member->second);
    if (state != "ONLINE") return state;
  }
  // Also reached when the drive is present but the group has no virtual drives.
  return "ONLINE";
}

std::string GetDGState(const dvapi::MDDriveGroup& group) {
  int not_online = 0;
  for (const auto& [id, nqn] : group.pds()) {
    const std::string state = GetPDState(group, common::TrimSpace(nqn));
    // One rebuilding drive settles the group at once, even if drives before it were missing.
    if (state == "REBUILD") return "REBUILD";
    if (state != "ONLINE") ++not_online;
  }
  if (not_online == 0) return "OPTIMAL";
  // Of two drives, one not online gives DEGRADED (1 < 2) and both give OFFLINE.
  return not_online < group.pds_size() ? "DEGRADED" : "OFFLINE";
}

std::string ArrayStateText(const std::string& md_uuid) {
  const Result<MD> md = GetMDInfoByUUID(md_uuid);
  if (!md.ok()) return "OFFLINE";
  // "REBUILD (pending)" is a different text, so it is returned here without a percentage.
  if (md.value.State != "REBUILD") return md.value.State;
  return fmt::format("{} ({:2.2f}%)", md.value.State, md.value.SyncStatus);
}

}  // namespace dravoctl::mdutil
