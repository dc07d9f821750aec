#include "server/store/config_start_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <spdlog/spdlog.h>

#include "server/store/config_store.h"
#include "server/store/config_validation.h"
#include "server/store/damaged_file.h"
#include "server/store/versions.h"

namespace {

bool same_uuid(const dvapi::DravoConfig& a, const dvapi::DravoConfig& b) {
  return a.uuid_low() == b.uuid_low() && a.uuid_high() == b.uuid_high();
}

// The whole copies that agree with themselves.
std::vector<ConfigCopy> sound_copies(const dvapi::DravoConfig& config, ConfigCopySource& source) {
  std::vector<ConfigCopy> kept;
  for (ConfigCopy& copy : source.WholeCopies(&config))
    if (config_record_disagreement(copy.record).empty()) kept.push_back(std::move(copy));
  return kept;
}

std::vector<ConfigCopy> copies_of_uuid(const std::vector<ConfigCopy>& copies, const dvapi::DravoConfig& config) {
  std::vector<ConfigCopy> kept;
  for (const ConfigCopy& copy : copies)
    if (same_uuid(copy.record, config)) kept.push_back(copy);
  return kept;
}

const ConfigCopy* newest(const std::vector<ConfigCopy>& copies) {
  const ConfigCopy* best = nullptr;
  for (const ConfigCopy& copy : copies)
    if (!best || copy.record.config_epoch() > best->record.config_epoch()) best = &copy;
  return best;
}

// The copies on the group members the file names, when they are all of one
// configuration other than the file's (whose UUID then must be damaged).
std::vector<ConfigCopy> members_other_configuration(const dvapi::DravoConfig& config,
                                                    const std::vector<ConfigCopy>& copies) {
  std::set<std::string> members;
  for (const auto& [dg_id, group] : config.dg_map())
    for (const auto& [index, guid] : group.physical_drives_map()) members.insert(guid);
  std::vector<ConfigCopy> found;
  for (const ConfigCopy& copy : copies) {
    if (!members.contains(copy.drive)) continue;
    if (same_uuid(copy.record, config) || (!found.empty() && !same_uuid(copy.record, found.front().record)))
      return {};
    found.push_back(copy);
  }
  return found;
}

// Why the file must give way to `copy`, or nothing when it stands.
std::optional<std::string> why_file_gives_way(const dvapi::DravoConfig& config,
                                              const std::string& disagreement,
                                              const std::vector<ConfigCopy>& copies, const ConfigCopy& copy) {
  if (!disagreement.empty()) return "contradicts itself (" + disagreement + ")";
  if (copy.record.config_epoch() > config.config_epoch())
    return "is older (epoch " + std::to_string(config.config_epoch()) + ") than the copies";
  // By content: a restored file is the copy parsed and serialized anew, and
  // map entries need not come back in the same order.
  for (const ConfigCopy& other : copies)
    if (other.record.config_epoch() == config.config_epoch() &&
        !google::protobuf::util::MessageDifferencer::Equals(other.record, config))
      return "differs from the copy of its own epoch on " + other.drive;
  return std::nullopt;
}

// The file kept aside and `copy` taken in its place; the start goes on even
// when the file cannot be kept.
FileVerdict replace_by(const std::string& path, const std::string& content, const std::string& why,
                       dvapi::DravoConfig& config, const ConfigCopy& copy) {
  const std::optional<std::string> kept = keep_damaged_file(path, content);
  spdlog::error("Config file {} {}; starting from the configuration copy on {} (epoch {}), the file kept as {}",
                path, why, copy.drive, copy.record.config_epoch(), kept.value_or("nothing (see above)"));
  config = copy.record;
  return FileVerdict::kReplaced;
}

bool all_current_layout(const std::vector<ConfigCopy>& copies) {
  return std::all_of(copies.begin(), copies.end(),
                     [](const ConfigCopy& copy) { return copy.record.config_ver() == kConfigLayoutVersion; });
}

// No earlier server writes copies of the current layout. A file of an earlier
// layout whose UUID the drives carry in such copies is no old file: its
// layout number is damaged. Nor is one whose group members carry them under
// one other UUID and none under its own: a file cut short before its layout
// number and UUID (which the record stores behind its groups) reads as
// layout 0, and its upgrade would serve a part of the record under a new UUID.
FileVerdict weigh_earlier_layout(const std::string& path, const std::string& content, dvapi::DravoConfig& config,
                                 const std::vector<ConfigCopy>& copies) {
  std::vector<ConfigCopy> current;
  for (const ConfigCopy& copy : copies_of_uuid(copies, config))
    if (copy.record.config_ver() == kConfigLayoutVersion) current.push_back(copy);
  const std::string layout = "states layout " + std::to_string(config.config_ver());
  if (const ConfigCopy* copy = newest(current)) {
    const std::string why = layout + ", but the copies of its UUID " + format_config_uuid(config) + " are of layout " +
                            std::to_string(kConfigLayoutVersion);
    return replace_by(path, content, why, config, *copy);
  }
  const std::vector<ConfigCopy> others = members_other_configuration(config, copies);
  const ConfigCopy* other = all_current_layout(others) ? newest(others) : nullptr;
  if (!other) return FileVerdict::kKept;
  const std::string why = layout + " and UUID " + format_config_uuid(config) + ", but its members carry copies of " +
                          "UUID " + format_config_uuid(other->record) + " of layout " +
                          std::to_string(kConfigLayoutVersion);
  return replace_by(path, content, why, config, *other);
}

bool rebuilding(const dvapi::PhysicalDriveConfig& pd) {
  return (pd.flags() & dvapi::PDF_USED) && (pd.flags() & dvapi::PDF_DEGRADED);
}

const dvapi::PhysicalDriveConfig* entry_of(const dvapi::DravoConfig& record, const std::string& guid) {
  for (const auto& [id, pd] : record.pd_map_v3())
    if (pd.guid() == guid) return &pd;
  return nullptr;
}

// The lowest rebuild position of `pd` in the group members' copies when every
// one of them is older than the file and still shows it rebuilding there.
std::optional<std::uint64_t> position_no_copy_saw_end(const dvapi::DravoConfig& config,
                                                      const dvapi::DriveGroupConfig& group,
                                                      const dvapi::PhysicalDriveConfig& pd,
                                                      const std::vector<ConfigCopy>& copies) {
  std::optional<std::uint64_t> position;
  for (const auto& [index, member] : group.physical_drives_map()) {
    for (const ConfigCopy& copy : copies) {
      if (copy.drive != member) continue;
      const dvapi::PhysicalDriveConfig* seen = entry_of(copy.record, pd.guid());
      if (copy.record.config_epoch() >= config.config_epoch() || !seen || seen->dg_id() != pd.dg_id() ||
          !rebuilding(*seen))
        return std::nullopt;
      position = std::min(position.value_or(seen->rebuild_pos()), seen->rebuild_pos());
    }
  }
  return position;
}

// A file that calls a member rebuilt while every group member's copy is
// older and still shows it rebuilding was cut between the file and the
// copies of the rebuild's end: the rebuild resumes where the copies say.
void resume_rebuilds_no_copy_saw_end(dvapi::DravoConfig& config, const std::vector<ConfigCopy>& copies) {
  for (auto& [id, pd] : *config.mutable_pd_map_v3()) {
    const auto group = config.dg_map().find(pd.dg_id());
    if (group == config.dg_map().end() || !(pd.flags() & dvapi::PDF_USED) || rebuilding(pd)) continue;
    const std::optional<std::uint64_t> position = position_no_copy_saw_end(config, group->second, pd, copies);
    if (!position) continue;
    spdlog::warn("PD{}: dravo.conf calls it rebuilt, but no member's copy saw its rebuild end; the rebuild "
                 "resumes at {}",
                 pd.pd_id(), *position);
    pd.set_flags(pd.flags() | dvapi::PDF_DEGRADED);
    pd.set_rebuild_pos(*position);
  }
}

}  // namespace

FileVerdict weigh_config_against_copies(const std::string& path, const std::string& content,
                                        dvapi::DravoConfig& config, ConfigCopySource& source) {
  const std::vector<ConfigCopy> all = sound_copies(config, source);
  if (config.config_ver() < kConfigLayoutVersion) return weigh_earlier_layout(path, content, config, all);
  const std::string disagreement = config_record_disagreement(config);
  const std::vector<ConfigCopy> copies = copies_of_uuid(all, config);
  const ConfigCopy* copy = newest(copies);
  if (!copy) {
    const std::vector<ConfigCopy> others = members_other_configuration(config, all);
    if (const ConfigCopy* other = newest(others)) {
      const std::string why = "has UUID " + format_config_uuid(config) + ", which no copy on its members carries; " +
                              "they carry UUID " + format_config_uuid(other->record);
      return replace_by(path, content, why, config, *other);
    }
    if (disagreement.empty()) return FileVerdict::kKept;
    spdlog::error("Invalid Dravo config file: {}: {}; no configuration copy on the drives stands in", path,
                  disagreement);
    return FileVerdict::kRefused;
  }
  const std::optional<std::string> why = why_file_gives_way(config, disagreement, copies, *copy);
  if (!why) {
    resume_rebuilds_no_copy_saw_end(config, copies);
    return FileVerdict::kKept;
  }
  return replace_by(path, content, *why, config, *copy);
}

void report_copies_without_config(ConfigCopySource& source) {
  if (const std::size_t found = source.WholeCopies().size(); found > 0)
    spdlog::error("Found configuration copies on {} drives; run dravoctl restore config", found);
}
