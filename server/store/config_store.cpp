/*
 * Hands out one shared configuration record, filled on the first request and written back whole on
 * each save. A load reads the file, then either fills a fresh record or parses the content, weighs
 * it against the drives' copies when given, and upgrades it. A refusal at any of those steps
 * empties the shared pointer, so the next request starts again from the file. The load saves
 * through save_config too, and each save raises the epoch, so one load can raise it more than
 * once. The singleton lock guards the shared pointer and is held for the whole load.
 */
#include "server/store/config_store.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "server/base/process_singletons.h"
#include "server/hw/sys/file_utils.h"
#include "server/hw/sys/install_paths.h"
#include "server/store/atomic_file.h"
#include "server/store/config_start_check.h"
#include "server/store/config_upgrade.h"
#include "server/store/sed_key_store.h"
#include "server/store/system_error_text.h"
#include "server/store/unique_ids.h"
#include "server/store/versions.h"

namespace {

constexpr int kFileNotFound = -ENOENT;

// Returned by reference so that callers can test, fill and empty the one pointer; they must hold
// the singleton lock for as long as they use the reference.
std::shared_ptr<dvapi::DravoConfig>& shared_instance() DRAVO_REQUIRES(singleton_lock()) {
  static std::shared_ptr<dvapi::DravoConfig> instance;
  return instance;
}

// The stored form: the sed_key working copies stay in memory only.
bool serialize_for_storage(const dvapi::DravoConfig& config, std::string& bytes) {
  // Cleared on a copy, because the caller's record must keep its keys for use in memory. Both
  // drive maps can carry keys, so both are walked.
  dvapi::DravoConfig stored = config;
  for (auto& [id, drive] : *stored.mutable_pd_map_v3()) drive.clear_sed_key();
  for (auto& [guid, drive] : *stored.mutable_pd_map()) drive.clear_sed_key();
  return stored.SerializeToString(&bytes);
}

// The record dies here unless someone else shares it, so a reference into it must not be used
// afterwards. The null result lets a refusal be a single return.
std::shared_ptr<dvapi::DravoConfig> drop_instance() DRAVO_REQUIRES(singleton_lock()) {
  shared_instance().reset();
  return nullptr;
}

void new_config_uuid(dvapi::DravoConfig& config) {
  config.set_uuid_low(random_uuid_part());
  config.set_uuid_high(random_uuid_part());
}

// The file an upgrade replaces stays beside it as "<path>.v<layout>", so the
// record an older server wrote is never lost to the upgrade's save.
void keep_pre_upgrade_file(const std::string& path, std::uint32_t layout, const std::string& content) {
  // A record of layout 2 at "dravo.conf" is kept as "dravo.conf.v2". A failure to keep it is
  // logged and the upgrade goes on.
  const std::string kept = path + ".v" + std::to_string(layout);
  if (replace_file_atomically(kept, content) < 0) spdlog::error("Failed to keep config before upgrade as {}", kept);
}

// Brings a parsed record to the current layout and running version; false
// (logged) when it must be refused. `content` is the file as read.
bool bring_up_to_date(dvapi::DravoConfig& config, std::uint64_t running, const std::string& path,
                      const std::string& content) {
  // Read before the upgrade restamps the record, since the kept file's name and the failure
  // message need the earlier number.
  const std::uint32_t layout = config.config_ver();
  if (layout > kConfigLayoutVersion) {
    spdlog::error("Detected config of newer version; abort...");
    return false;
  }
  // Before the upgrade saves, which leave every plain sed_key out of the file.
  reseal_earlier_sed_keys(config);
  if (layout < kConfigLayoutVersion) {
    spdlog::info("Detected config of previous version; upgrade config...");
    if (!upgrade_config(config)) {
      spdlog::error("Failed to upgrade config from version {} to {}", layout, kConfigLayoutVersion);
      return false;
    }
    // Stamped only after upgrade_config, which chooses its steps by the earlier number.
    config.set_config_ver(kConfigLayoutVersion);
    keep_pre_upgrade_file(path, layout, content);
    save_config(config);
    spdlog::info("DRAVO config upgrade done");
  } else if (config.uuid_low() == 0 && config.uuid_high() == 0) {
    new_config_uuid(config);  // reaches the file with the next save
  }
  // Independent of the layout: a record can need both upgrades and is then saved twice. A record
  // stamped by an equal or newer version keeps its stamp.
  if (config.dravo_ver() < running) {
    const std::string stored = version_to_string(config.dravo_ver());
    spdlog::info("Detected old Dravo version {}; upgrade Dravo version to v{}...", stored,
                 version_to_string(running));
    if (!upgrade_running_version(config)) {
      spdlog::error("Failed to upgrade running version from {} to {}", stored, build_version_text());
      return false;
    }
    config.set_dravo_ver(running);
    save_config(config);
    spdlog::info("DRAVO running version upgrade done");
  }
  return true;
}

}  // namespace

std::shared_ptr<dvapi::DravoConfig> get_config(ConfigCopySource* copies) {
  SingletonLockGuard lock(singleton_lock());
  const std::string path = get_config_path();
  // Later calls end here, so `copies` matters only to the call that loads.
  if (shared_instance()) return shared_instance();

  const std::int64_t running = parse_running_version();
  if (running == kNoVersion) return nullptr;

  std::string content;
  // Only a missing file is let through. Going on after any other error would write a fresh record
  // over a file that exists but could not be read.
  if (const int rc = read_whole_file(path, content, false); rc != 0 && rc != kFileNotFound) {
    spdlog::error("Failed to open config file {}: {}", path, system_error_text(static_cast<std::uint32_t>(-rc)));
    return nullptr;
  }

  shared_instance() = std::make_shared<dvapi::DravoConfig>();
  // The step runs after this call has released the lock, so it takes the lock itself. Holders of
  // the pointer keep the record alive past the reset.
  shutdown_cleaner().Push([] {
    SingletonLockGuard reset_lock(singleton_lock());
    shared_instance().reset();
  });
  dvapi::DravoConfig& config = *shared_instance();

  if (content.empty()) {
    config.set_config_ver(kConfigLayoutVersion);
    config.set_dravo_ver(static_cast<std::uint64_t>(running));
    // The save below raises this to 1, so the first file written carries epoch 1.
    config.set_config_epoch(0);
    new_config_uuid(config);
    save_config(config);
    if (copies) report_copies_without_config(*copies);
  } else {
    if (!config.ParseFromString(content)) {
      spdlog::error("Invalid Dravo config file: {}", path);
      return drop_instance();
    }
    // A record of a newer layout is not weighed against the copies; bring_up_to_date refuses it.
    if (copies && config.config_ver() <= kConfigLayoutVersion) {
      const FileVerdict verdict = weigh_config_against_copies(path, content, config, *copies);
      if (verdict == FileVerdict::kRefused) return drop_instance();
      if (verdict == FileVerdict::kReplaced) save_config(config);
    }
    if (!bring_up_to_date(config, static_cast<std::uint64_t>(running), path, content)) return drop_instance();
  }
  spdlog::info("Config UUID: {}", format_config_uuid(config));
  return shared_instance();
}

std::int32_t save_config(dvapi::DravoConfig& config, std::string* stored, spdlog::level::level_enum failure_level) {
  const std::string path = get_config_path();
  // Raised before serializing so that the bytes carry the new number. It stays raised when the
  // write fails: after epoch 7, a failed save leaves 8 and the next one writes 9.
  config.set_config_epoch(config.config_epoch() + 1);

  std::string bytes;
  if (!serialize_for_storage(config, bytes)) {
    spdlog::log(failure_level, "Failed to serialize config");
    return -EIO;
  }
  if (const int rc = replace_file_atomically(path, bytes, failure_level); rc < 0) {
    spdlog::log(failure_level, "Failed to write config to file {}", path);
    return rc;
  }
  // Filled only once the file holds the same bytes, so a failed save leaves the caller's string
  // untouched.
  if (stored) *stored = std::move(bytes);
  return 0;
}
