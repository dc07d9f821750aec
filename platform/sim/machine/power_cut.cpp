/*
 * Keeps the armed process's side of the power-cut journal. A data write is recorded with its old
 * and new bytes before it is carried out, both under mutex_, and a flush, rename, drop or folder
 * sync appends a record that settles or moves earlier ones. In memory only the places of still
 * pending records are held, by sequence number, so that compaction can copy them into a shorter
 * journal. arm() must come first; without it the calls just pass the operation through or return.
 */
#include "platform/sim/machine/power_cut.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/machine/power_cut_journal.h"

namespace sim {
namespace {

// Below this a journal is never rewritten.
constexpr std::uint64_t kCompactFrom = 64ull << 20;

}  // namespace

std::optional<std::uint64_t> parse_power_cut_seed(std::string_view text) {
  if (text == "lose-all") return kPowerCutLoseAll;
  if (text.empty()) return std::nullopt;
  std::uint64_t seed = 0;
  for (const char c : text) {
    // The largest number taken is 18446744073709551614, one below the value that stands for
    // lose-all. The test runs before the multiplication, so that cannot overflow: after
    // 1844674407370955161 a 4 still passes and a 5 is refused.
    if (c < '0' || c > '9' || seed > (kPowerCutLoseAll - 1 - (c - '0')) / 10) return std::nullopt;
    seed = seed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return seed;
}

PowerCut& PowerCut::get() {
  // Never deleted, so the exit handler and threads still writing at that time find a live object.
  static PowerCut* const instance = [] {
    // A normal exit loses nothing: the journal goes with the process.
    std::atexit([] { PowerCut::get().disarm(false); });
    return new PowerCut;
  }();
  return *instance;
}

int PowerCut::arm(const std::filesystem::path& root, std::uint64_t seed) {
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::weakly_canonical(root, ec);
  std::filesystem::create_directories(where / "machine", ec);
  const std::filesystem::path file = power_cut_journal_path(where);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  AnnotatedLock lock(mutex_);
  if (journal_ >= 0) ::close(journal_);
  journal_ = fd;
  owner_ = ::getpid();
  root_ = where;
  sequence_ = 0;
  writes_of_.clear();
  unflushed_.clear();
  unsynced_.clear();
  renames_onto_.clear();
  journal_size_ = unflushed_size_ = 0;
  // Carries the process's pid and start, so that a later cut can tell whether it still runs. Kept
  // in header_ because compaction begins its new file with the same bytes.
  header_ = journal_header(identify(::getpid()), seed);
  append(header_);
  armed_.store(true, std::memory_order_relaxed);
  return 0;
}

void PowerCut::disarm(bool keep_journal) {
  AnnotatedLock lock(mutex_);
  armed_.store(false, std::memory_order_relaxed);
  if (journal_ < 0) return;
  ::close(journal_);
  journal_ = -1;
  // A child that inherited the object is not the armed process.
  if (!keep_journal && owner_ == ::getpid()) ::unlink(power_cut_journal_path(root_).c_str());
}

std::uint64_t PowerCut::append(const std::string& record) {
  // One write() each: a process killed on its way leaves at most one torn
  // record last, which the cut ignores (its data write never began).
  const std::uint64_t start = journal_size_;
  const char* at = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(journal_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
    journal_size_ += static_cast<std::uint64_t>(n);
  }
  return start;
}

void PowerCut::forget_covered(const std::string& path, std::uint64_t upto) {
  // The map runs in sequence order, so the walk can stop at the first record past `upto`. Callers
  // pass the largest 64-bit value to forget the path's writes altogether.
  for (auto it = unflushed_.begin(); it != unflushed_.end() && it->first <= upto;) {
    if (it->second.path != path) {
      ++it;
      continue;
    }
    unflushed_size_ -= it->second.size;
    it = unflushed_.erase(it);
  }
}

void PowerCut::compact_if_outgrown() {
  // With 100 MiB in the journal, 40 MiB pending leads to a rewrite and 60 MiB does not, as less
  // than half would be saved.
  if (journal_size_ < kCompactFrom || journal_size_ < 2 * unflushed_size_) return;
  // Beside the journal, then renamed over it: a kill on the way leaves the old one whole.
  const std::filesystem::path file = power_cut_journal_path(root_);
  const std::filesystem::path fresh = file.string() + ".new";
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const int old_journal = journal_;
  const std::uint64_t old_size = journal_size_;
  journal_ = fd;
  journal_size_ = 0;
  append(header_);
  std::vector<Unflushed> moved;  // the new places, in the order of unflushed_
  std::string record;
  // Writes go first and renames after them. The copied writes already carry their current names,
  // so the plain rename, flush and drop records need not be copied.
  for (const auto& [sequence, write] : unflushed_) {
    record.resize(write.size);
    JournaledWrite w;
    if (::pread(old_journal, record.data(), write.size, static_cast<off_t>(write.at)) !=
            static_cast<ssize_t>(write.size) ||
        !decode_write(record, w))
      break;
    w.path = write.path;  // renamed since: its coin follows the name, as the cut's does
    record = encode_write(w);
    moved.push_back({write.path, append(record), record.size()});
  }
  for (const auto& [sequence, rename] : unsynced_) {
    record.resize(rename.size);
    if (::pread(old_journal, record.data(), rename.size, static_cast<off_t>(rename.at)) !=
        static_cast<ssize_t>(rename.size))
      break;
    moved.push_back({rename.path, append(record), record.size()});
  }
  // A short count means one of the loops broke off; a partial copy must not replace the journal,
  // or pending writes would be missing from the cut.
  if (moved.size() != unflushed_.size() + unsynced_.size() || ::rename(fresh.c_str(), file.c_str()) != 0) {
    // The journal there was stays: only its size was worth changing.
    ::close(fd);
    ::unlink(fresh.c_str());
    journal_ = old_journal;
    journal_size_ = old_size;
    return;
  }
  ::close(old_journal);
  auto place = moved.begin();
  for (auto& [sequence, write] : unflushed_) write = *place++;
  for (auto& [sequence, rename] : unsynced_) rename = *place++;
  // Counted afresh, since a record copied under a new name may have changed its length.
  unflushed_size_ = journal_size_ - header_.size();
}

std::string PowerCut::relative(const std::filesystem::path& path) const {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
  const std::filesystem::path inside = full.lexically_relative(root_);
  // With root /m, /m/disk/a.img becomes disk/a.img and /tmp/b stays absolute; the replay tells
  // them apart by that.
  if (inside.empty() || *inside.begin() == "..") return full.string();
  return inside.string();
}

plat::DWORD PowerCut::write(const std::filesystem::path& path, int fd, std::uint64_t offset, const iovec* iov,
                            int count, const std::function<plat::DWORD()>& write) {
  if (!armed()) return write();
  AnnotatedLock lock(mutex_);
  struct stat st {};
  if (journal_ < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return write();
  JournaledWrite w;
  w.sequence = ++sequence_;
  w.path = relative(path);
  // Counted per path and not by sequence_, so that writes to other files do not change this one's
  // coin.
  w.index = writes_of_[w.path]++;
  w.offset = offset;
  w.old_size = static_cast<std::uint64_t>(st.st_size);
  for (int i = 0; i < count; ++i) w.new_bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  if (offset < w.old_size) {
    // Only the overwritten part has old bytes: 50 bytes at offset 80 of a 100-byte file save 20,
    // and old_size lets the cut trim the other 30.
    w.old_bytes.resize(std::min<std::uint64_t>(w.new_bytes.size(), w.old_size - offset));
    ssize_t got = ::pread(fd, w.old_bytes.data(), w.old_bytes.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EBADF) {  // a handle opened for writing alone: read through one of our own
      const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (reader >= 0) {
        got = ::pread(reader, w.old_bytes.data(), w.old_bytes.size(), static_cast<off_t>(offset));
        ::close(reader);
      }
    }
    w.old_bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  const std::string record = encode_write(w);
  unflushed_[w.sequence] = {w.path, append(record), record.size()};
  unflushed_size_ += record.size();
  compact_if_outgrown();
  // Still under the lock: the data lands in the order of the sequence numbers, and the number that
  // flush() reads covers only writes that have already returned.
  return write();
}

plat::DWORD PowerCut::flush(const std::filesystem::path& path, const std::function<plat::DWORD()>& flush) {
  if (!armed()) return flush();
  std::uint64_t covered;
  {
    AnnotatedLock lock(mutex_);
    // Taken before the flush begins. If it reads 7 and write 8 arrives while the flush runs, 8
    // stays pending, as the flush may have missed it.
    covered = sequence_;
  }
  const plat::DWORD error = flush();
  AnnotatedLock lock(mutex_);
  if (error == plat::ERROR_SUCCESS && journal_ >= 0) {
    const std::string name = relative(path);
    append(encode_flush(name, covered));
    forget_covered(name, covered);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) forget_synced(name);
  }
  return error;
}

void PowerCut::renamed(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!armed()) return;
  AnnotatedLock lock(mutex_);
  if (journal_ >= 0) carry_name(relative(from), relative(to));
}

void PowerCut::carry_name(const std::string& from, const std::string& to) {
  append(encode_rename(from, to));
  // The target's own writes go before the moved ones take its name; the other way round would
  // forget both.
  forget_covered(to, ~std::uint64_t{0});
  for (auto& [sequence, write] : unflushed_)
    if (write.path == from) write.path = to;
}

void PowerCut::renamed_unsynced(const std::filesystem::path& from, const std::filesystem::path& to,
                                bool replaced, const std::string& old_bytes) {
  if (!armed()) return;
  AnnotatedLock lock(mutex_);
  if (journal_ < 0) return;
  UnsyncedRename u;
  u.from = relative(from);
  u.to = relative(to);
  u.index = renames_onto_[u.to]++;
  u.replaced = replaced;
  u.old_bytes = old_bytes;
  carry_name(u.from, u.to);
  const std::string record = encode_unsynced(u);
  // Filed under the target's folder, because a sync of that folder is what settles the rename. Its
  // size counts as pending too, since compaction has to copy it.
  unsynced_[++sequence_] = {std::filesystem::path(u.to).parent_path().string(), append(record), record.size()};
  unflushed_size_ += record.size();
}

void PowerCut::folder_synced(const std::filesystem::path& folder) {
  if (!armed()) return;
  AnnotatedLock lock(mutex_);
  if (journal_ >= 0) forget_synced(relative(folder));
}

void PowerCut::forget_synced(const std::string& folder) {
  append(encode_synced(folder));
  for (auto it = unsynced_.begin(); it != unsynced_.end();) {
    // Matched by exact name, so syncing a folder does not settle renames in its subfolders.
    if (it->second.path != folder) {
      ++it;
      continue;
    }
    unflushed_size_ -= it->second.size;
    it = unsynced_.erase(it);
  }
}

void PowerCut::dropped(const std::filesystem::path& path) {
  if (!armed()) return;
  AnnotatedLock lock(mutex_);
  if (journal_ < 0) return;
  const std::string name = relative(path);
  append(encode_drop(name));
  forget_covered(name, ~std::uint64_t{0});
}

int arm_power_cut_from_environment(const std::filesystem::path& root, std::string* error) {
  const char* value = std::getenv("DRAVO_SIM_POWER_CUT");
  if (!value) return 0;
  const std::optional<std::uint64_t> seed = parse_power_cut_seed(value);
  if (!seed) {
    *error = std::string("DRAVO_SIM_POWER_CUT: not a seed or lose-all: ") + value;
    return -EINVAL;
  }
  ::unsetenv("DRAVO_SIM_POWER_CUT");
  if (const int rc = PowerCut::get().arm(root, *seed); rc < 0) {
    *error = "cannot start the power-cut journal under " + root.string() + ": " + std::strerror(-rc);
    return rc;
  }
  return 0;
}

}  // namespace sim
