// The power-cut mode: while a process is armed, every write that lands on a
// drive with its volatile write cache on, and every write of a host file, is
// journaled (its old and new bytes) under the machine's root until a completed
// flush of that drive or file covers it. When the power is cut (the armed
// process dies without a normal exit, or `cut_power` is called), each write no
// flush covered is kept or lost, decided by the seed, on every drive and file
// at the same moment.
//
// Arming: `DRAVO_SIM_POWER_CUT=<seed>` (or `lose-all`) in the environment of a
// process when its machine is built, `dravo-sim power-cut arm <seed>` to a
// running one, or `PowerCut::get().arm(root, seed)` in-process.
//
// Thread-safe; a process that is not armed pays one relaxed load per write.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "platform/annotated_mutex.h"
#include "platform/win32_types.h"

namespace sim {

// The seed's policy: each write lost or kept by a coin of the seed, or all lost.
inline constexpr std::uint64_t kPowerCutLoseAll = ~std::uint64_t{0};

// `<seed>` or `lose-all`; none for anything else.
std::optional<std::uint64_t> parse_power_cut_seed(std::string_view text);

class PowerCut {
 public:
  static PowerCut& get();

  // Starts a journal under `root` (replacing one this process had); -errno on failure.
  int arm(const std::filesystem::path& root, std::uint64_t seed);
  bool armed() const { return armed_.load(std::memory_order_relaxed); }

  // A write of `count` segments at `offset` of the regular file `fd` (a drive's
  // image or a host file, named `path`), done by `write` after its journal record.
  plat::DWORD write(const std::filesystem::path& path, int fd, std::uint64_t offset, const iovec* iov,
                    int count, const std::function<plat::DWORD()>& write);
  // A flush of `path` by `flush`: once it succeeded, what was written before it began is kept.
  plat::DWORD flush(const std::filesystem::path& path, const std::function<plat::DWORD()>& flush);
  // Name changes: a rename carries the file's pending writes to its new name;
  // a removal or a truncation drops them. These survive a cut, and so does a
  // rename written through; one not written through (`renamed_unsynced`,
  // `replaced` when `to` existed, holding `old_bytes`) may be undone until a
  // sync of its folder (`folder_synced`, or a flush of the folder).
  void renamed(const std::filesystem::path& from, const std::filesystem::path& to);
  void renamed_unsynced(const std::filesystem::path& from, const std::filesystem::path& to, bool replaced,
                        const std::string& old_bytes);
  void folder_synced(const std::filesystem::path& folder);
  void dropped(const std::filesystem::path& path);

  // Stops journaling and leaves the journal for the cut (`cut_power`) or, at a
  // normal exit, removes it: nothing is lost when no power went.
  void disarm(bool keep_journal);

 private:
  // A write record's place in the journal, under its file's current name.
  struct Unflushed {
    std::string path;
    std::uint64_t at = 0, size = 0;
  };

  // Where the record went in the journal.
  std::uint64_t append(const std::string& record) DRAVO_REQUIRES(mutex_);
  std::string relative(const std::filesystem::path& path) const DRAVO_REQUIRES(mutex_);
  // Forgets the unflushed writes of `path` up to sequence `upto`.
  void forget_covered(const std::string& path, std::uint64_t upto) DRAVO_REQUIRES(mutex_);
  // Rewrites the journal with the unflushed writes alone once it is mostly
  // covered ones: a journal armed for a whole rebuild stays about as large
  // as what no flush covers yet.
  void compact_if_outgrown() DRAVO_REQUIRES(mutex_);
  void forget_synced(const std::string& folder) DRAVO_REQUIRES(mutex_);
  // The rename's record; the pending writes of `from` go to `to`, those of `to` go.
  void carry_name(const std::string& from, const std::string& to) DRAVO_REQUIRES(mutex_);

  std::atomic<bool> armed_{false};
  AnnotatedMutex mutex_;
  int journal_ DRAVO_GUARDED_BY(mutex_) = -1;
  int owner_ DRAVO_GUARDED_BY(mutex_) = 0;  // the armed process
  std::filesystem::path root_ DRAVO_GUARDED_BY(mutex_);
  std::uint64_t sequence_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::uint64_t> writes_of_ DRAVO_GUARDED_BY(mutex_);  // per path, for the coin
  std::string header_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::uint64_t, Unflushed> unflushed_ DRAVO_GUARDED_BY(mutex_);  // by sequence
  std::uint64_t journal_size_ DRAVO_GUARDED_BY(mutex_) = 0;
  std::uint64_t unflushed_size_ DRAVO_GUARDED_BY(mutex_) = 0;  // their records' bytes, and of unsynced_
  // Unsynced renames by sequence, each under its target's folder.
  std::map<std::uint64_t, Unflushed> unsynced_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, std::uint64_t> renames_onto_ DRAVO_GUARDED_BY(mutex_);  // per target, for the coin
};

struct PowerCutResult {
  unsigned kept = 0;  // writes no flush covered that survived
  unsigned lost = 0;
};

// The power goes off now on the machine under `root`: a process armed there
// that still runs is killed (SIGKILL) and awaited; then every journaled write no
// flush covered is kept or lost and the journal removed. Without a journal it
// does nothing. 0 or -errno with `error` set.
int cut_power(const std::filesystem::path& root, PowerCutResult* result, std::string* error);

// At a process's first machine: the cut of a journal whose armed process died.
void finish_power_cut(const std::filesystem::path& root);

// Arms the process when DRAVO_SIM_POWER_CUT names a seed, and takes the
// variable out of its environment, so that the programs it starts are not
// armed too. -EINVAL with `error` set for another value.
int arm_power_cut_from_environment(const std::filesystem::path& root, std::string* error);

}  // namespace sim
