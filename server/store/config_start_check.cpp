#include "server/store/config_start_check.h"

#include <optional>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <spdlog/spdlog.h>

#include "server/store/atomic_file.h"
#include "server/store/config_validation.h"

namespace {

bool same_uuid(const dvapi::DravoConfig& a, const dvapi::DravoConfig& b) {
  return a.uuid_low() == b.uuid_low() && a.uuid_high() == b.uuid_high();
}

// The whole copies of the file's configuration that agree with themselves.
std::vector<ConfigCopy> copies_of(const dvapi::DravoConfig& config, ConfigCopySource& source) {
  std::vector<ConfigCopy> kept;
  for (ConfigCopy& copy : source.WholeCopies(&config))
    if (same_uuid(copy.record, config) && config_record_disagreement(copy.record).empty())
      kept.push_back(std::move(copy));
  return kept;
}

const ConfigCopy* newest(const std::vector<ConfigCopy>& copies) {
  const ConfigCopy* best = nullptr;
  for (const ConfigCopy& copy : copies)
    if (!best || copy.record.config_epoch() > best->record.config_epoch()) best = &copy;
  return best;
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

}  // namespace

FileVerdict weigh_config_against_copies(const std::string& path, const std::string& content,
                                        dvapi::DravoConfig& config, ConfigCopySource& source) {
  const std::string disagreement = config_record_disagreement(config);
  const std::vector<ConfigCopy> copies = copies_of(config, source);
  const ConfigCopy* copy = newest(copies);
  if (!copy) {
    if (disagreement.empty()) return FileVerdict::kKept;
    spdlog::error("Invalid Dravo config file: {}: {}; no configuration copy on the drives stands in", path,
                  disagreement);
    return FileVerdict::kRefused;
  }
  const std::optional<std::string> why = why_file_gives_way(config, disagreement, copies, *copy);
  if (!why) return FileVerdict::kKept;
  const std::string kept = path + ".bad";
  spdlog::error("Config file {} {}; starting from the configuration copy on {} (epoch {}), the file kept as {}",
                path, *why, copy->drive, copy->record.config_epoch(), kept);
  if (replace_file_atomically(kept, content) < 0) return FileVerdict::kRefused;
  config = copy->record;
  return FileVerdict::kReplaced;
}

void report_copies_without_config(ConfigCopySource& source) {
  if (const std::size_t found = source.WholeCopies().size(); found > 0)
    spdlog::error("Found configuration copies on {} drives; run dravoctl restore config", found);
}
