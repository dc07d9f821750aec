// The machine's shared state: what every process on the machine must agree on
// (controller owners, which devices are plugged in, disk attributes, disk
// numbers), kept as one JSON document under the root folder.
//
// Writers take an exclusive lock on a lock file for the whole read-modify-write
// and replace the document by a rename, so readers always see a whole
// document and never lock. Readers keep the last document they parsed and
// parse again only when the file was replaced.
//
//   store.update([](nlohmann::json& s) { s["controllers"]["nvme0"]["owner"] = "dravo"; });
//   bool ro = store.read().value("/disks/scsi0/read_only"_json_pointer, false);
//
// Thread-safe and safe between processes.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace sim {

class StateStore {
 public:
  explicit StateStore(std::filesystem::path folder);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The current document (empty object when none was written yet).
  nlohmann::json read();
  // Runs `change` on the current document under the exclusive lock and saves
  // the result. 0, or a negative errno when the document cannot be saved.
  int update(const std::function<void(nlohmann::json&)>& change);

 private:
  nlohmann::json load_if_changed(bool force = false);  // requires mutex_

  std::filesystem::path folder_;
  std::filesystem::path file_;
  int lock_fd_ = -1;
  std::mutex mutex_;
  nlohmann::json cached_ = nlohmann::json::object();  // guarded by mutex_
  ino_t cached_inode_ = 0;                              // guarded by mutex_
  std::int64_t cached_mtime_ns_ = -1;                   // guarded by mutex_
  off_t cached_size_ = -1;                              // guarded by mutex_
};

}  // namespace sim
