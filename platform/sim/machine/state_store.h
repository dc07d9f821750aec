// The machine's shared state: what every process on the machine must agree on
// (controller owners, which devices are plugged in, disk attributes, disk
// numbers), kept as one JSON document under the root folder.
//
// Writers take an exclusive lock on a lock file for the whole read-modify-write
// and replace the document by a rename, so readers always see a whole
// document and never lock. Readers keep the last document they parsed and
// parse again only when the file was replaced by other bytes; they share it,
// uncopied (device opens read it for every controller).
//
//   store.update([](nlohmann::json& s) { s["controllers"]["nvme0"]["owner"] = "dravo"; });
//   bool ro = store.read()->value("/disks/scsi0/read_only"_json_pointer, false);
//
// Thread-safe and safe between processes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/annotated_mutex.h"

namespace sim {

class StateStore {
 public:
  explicit StateStore(std::filesystem::path folder);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The current document (empty object when none was written yet).
  std::shared_ptr<const nlohmann::json> read();
  // Runs `change` on the current document under the exclusive lock and saves
  // the result. 0, or a negative errno when the document cannot be saved.
  int update(const std::function<void(nlohmann::json&)>& change);

 private:
  std::shared_ptr<const nlohmann::json> load_if_changed(bool force = false) DRAVO_REQUIRES(mutex_);
  // Caches `doc` (null: the cached one) and its `text` as the content of the
  // file whose status is `st`.
  void remember(std::shared_ptr<const nlohmann::json> doc, std::string text, const struct stat& st)
      DRAVO_REQUIRES(mutex_);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  int lock_fd_ = -1;
  AnnotatedMutex mutex_;
  std::shared_ptr<const nlohmann::json> cached_ DRAVO_GUARDED_BY(mutex_) =
      std::make_shared<const nlohmann::json>(nlohmann::json::object());
  std::string cached_text_ DRAVO_GUARDED_BY(mutex_);  // the file's bytes cached_ was parsed from
  ino_t cached_inode_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::int64_t cached_mtime_ns_ DRAVO_GUARDED_BY(mutex_) = -1;
  off_t cached_size_ DRAVO_GUARDED_BY(mutex_) = -1;
};

}  // namespace sim
