/*
 * Defines the journal's byte format and carries out the cut from it. The encode functions build
 * length-framed records for PowerCut to append; read_journal runs through them in file order, and
 * apply_record keeps lists of the writes and renames still unsettled at the end. cut_power first
 * stops the armed process, then reads the journal anew, and replay undoes the pending writes,
 * repeats those that power_cut_keeps chooses and takes back lost renames. finish_power_cut does
 * the same for a journal whose process is already gone.
 */
#include "platform/sim/machine/power_cut_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/machine/power_cut.h"
#include "platform/sim/process_state.h"

namespace sim {
namespace {

constexpr char kMagic[8] = {'D', 'V', 'P', 'C', 'U', 'T', '0', '3'};

enum Kind : char { kWrite = 'W', kFlush = 'F', kRename = 'R', kDrop = 'D', kUnsynced = 'U', kSynced = 'S' };

// Least significant byte first, whatever the host's order: 0x0102 is stored as 02 01 and six zero
// bytes. A string gets its length in this form first, so "ab" takes 10 bytes.
void put(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void put(std::string& out, const std::string& bytes) {
  put(out, bytes.size());
  out += bytes;
}
std::string framed(const std::string& record) {
  std::string out;
  put(out, record);
  return out;
}

// Reads what `put` wrote; false past the end.
class Reader {
 public:
  Reader(const char* at, std::size_t size) : at_(at), end_(at + size) {}
  bool u64(std::uint64_t& value) {
    if (end_ - at_ < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(at_[i])} << (8 * i);
    at_ += 8;
    return true;
  }
  bool bytes(std::string& value) {
    std::uint64_t n = 0;
    // Compared with the bytes left rather than added to at_, so a huge length cannot run past the
    // end.
    if (!u64(n) || static_cast<std::uint64_t>(end_ - at_) < n) return false;
    value.assign(at_, n);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == end_; }

 private:
  const char* at_;
  const char* end_;
};

// Reads the journal from its file a piece at a time: a write's bytes stay in
// the file, known by their place, so a cut holds only its writes' places in
// memory, however much they wrote. False past the end or the record.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t from) : fd_(fd), at_(from) {
    struct stat st {};
    end_ = limit_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // The next framed record becomes the limit of the reads; false for a torn one.
  bool enter_record() {
    // The length itself lies outside any record, so the limit is first opened to the file's end
    // and then narrowed to the body.
    limit_ = end_;
    std::uint64_t size = 0;
    if (!u64(size) || end_ - at_ < size) return false;
    limit_ = at_ + size;
    return true;
  }
  // Goes to the record's end however much of it was read, which keeps the walk in step when a body
  // is malformed or its kind unknown.
  void leave_record() { at_ = limit_; }
  bool byte(char& value) { return read(&value, 1); }
  bool u64(std::uint64_t& value) {
    unsigned char bytes[8];
    if (!read(bytes, 8)) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return true;
  }
  bool bytes(std::string& value) {
    std::uint64_t n = 0;
    if (!u64(n) || limit_ - at_ < n) return false;
    value.resize(n);
    return read(value.data(), n);
  }
  // Bytes left in the file: their place and length.
  bool place(std::uint64_t& where, std::uint64_t& n) {
    if (!u64(n) || limit_ - at_ < n) return false;
    where = at_;
    at_ += n;
    return true;
  }

 private:
  bool read(void* into, std::uint64_t n) {
    if (limit_ - at_ < n) return false;
    const ssize_t got = ::pread(fd_, into, n, static_cast<off_t>(at_));
    if (got < 0 || static_cast<std::uint64_t>(got) != n) return false;
    at_ += n;
    return true;
  }
  int fd_;
  std::uint64_t at_, end_, limit_;
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  // The cast keeps bytes from 0x80 up from being sign-extended, so a name hashes alike whether
  // char is signed or not.
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return h;
}

// A write no flush covered, its bytes left in the journal.
struct PendingWrite {
  JournaledWrite write;  // without its bytes
  std::uint64_t old_at = 0, old_length = 0, new_at = 0, new_length = 0;
};

struct Journal {
  ProcessIdentity armed;
  std::uint64_t seed = 0;
  std::vector<PendingWrite> pending;  // in order, each under its current name
  std::vector<UnsyncedRename> renames;  // in order, no folder sync after them
};

// The journal's file, closed with the object.
struct JournalFile {
  explicit JournalFile(const std::filesystem::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~JournalFile() {
    if (fd >= 0) ::close(fd);
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  int fd;
};

// Repeats PowerCut's bookkeeping on the pending lists, one record at a time. A body that does not
// parse leaves the lists as they were.
void apply_record(Kind kind, FileReader& r, Journal& j) {
  std::string path, to;
  std::uint64_t covered = 0;
  const auto drop = [&](const std::string& name, std::uint64_t upto) {
    std::erase_if(j.pending,
                  [&](const PendingWrite& p) { return p.write.path == name && p.write.sequence <= upto; });
  };
  switch (kind) {
    case kWrite: {
      PendingWrite p;
      JournaledWrite& w = p.write;
      if (r.u64(w.sequence) && r.u64(w.index) && r.bytes(w.path) && r.u64(w.offset) && r.u64(w.old_size) &&
          r.place(p.old_at, p.old_length) && r.place(p.new_at, p.new_length))
        j.pending.push_back(std::move(p));
      return;
    }
    case kFlush:
      // A write made during the flush can stand before the flush's record, so the sequence number
      // decides and not the position: with 7 covered, write 8 stays pending.
      if (r.bytes(path) && r.u64(covered)) drop(path, covered);
      return;
    case kRename:
      if (!r.bytes(path) || !r.bytes(to)) return;
      // Same order as in PowerCut::carry_name: the replaced file's writes go first, or the moved
      // ones would be dropped with them.
      drop(to, ~std::uint64_t{0});
      for (PendingWrite& p : j.pending)
        if (p.write.path == path) p.write.path = to;
      return;
    case kDrop:
      if (r.bytes(path)) drop(path, ~std::uint64_t{0});
      return;
    // The pending writes already bear the new name, through the rename record before this one or a
    // compacted copy; here only what is needed to undo the rename is noted.
    case kUnsynced: {
      UnsyncedRename u;
      std::uint64_t replaced = 0;
      if (r.u64(u.index) && r.bytes(u.from) && r.bytes(u.to) && r.u64(replaced) && r.bytes(u.old_bytes)) {
        u.replaced = replaced != 0;
        j.renames.push_back(std::move(u));
      }
      return;
    }
    case kSynced:
      if (r.bytes(path))
        std::erase_if(j.renames, [&](const UnsyncedRename& u) {
          return std::filesystem::path(u.to).parent_path() == std::filesystem::path(path);
        });
      return;
  }
}

bool read_journal(const JournalFile& file, Journal& journal) {
  if (file.fd < 0) return false;
  char magic[sizeof kMagic];
  if (::pread(file.fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, kMagic, sizeof kMagic) != 0)
    return false;
  FileReader r(file.fd, sizeof kMagic);
  std::uint64_t pid = 0;
  if (!r.enter_record() || !r.u64(pid) || !r.u64(journal.armed.started) || !r.u64(journal.seed)) return false;
  journal.armed.pid = static_cast<pid_t>(pid);
  r.leave_record();
  while (r.enter_record()) {  // a torn last record ends it
    char kind = 0;
    if (r.byte(kind)) apply_record(static_cast<Kind>(kind), r, journal);
    r.leave_record();
  }
  return true;
}

// Undoes every write no flush covered, newest first, then writes again those
// the coin keeps, oldest first: each file ends as its last kept write left it.
void replay(const std::filesystem::path& root, const JournalFile& file, const Journal& journal,
            PowerCutResult& result) {
  std::map<std::string, int> files;
  const auto fd_of = [&](const std::string& path) {
    auto it = files.find(path);
    if (it != files.end()) return it->second;
    const std::filesystem::path p(path);
    // Opened without O_CREAT, so a file that is gone is not made again; the -1 is remembered and
    // its writes are skipped.
    const int fd = ::open((p.is_absolute() ? p : root / p).c_str(), O_WRONLY | O_CLOEXEC);
    files.emplace(path, fd);
    return fd;
  };
  // One write's bytes at a time, out of the journal.
  std::string bytes;
  const auto put_back = [&](int fd, std::uint64_t at, std::uint64_t length, std::uint64_t offset) {
    bytes.resize(length);
    if (length == 0 || ::pread(file.fd, bytes.data(), length, static_cast<off_t>(at)) != static_cast<ssize_t>(length))
      return;
    (void)::pwrite(fd, bytes.data(), length, static_cast<off_t>(offset));
  };
  // Each record's old bytes show the file just before that write. If write 1 turned AAAA into BBBB
  // and write 2 made it CCCC, undoing 2 and then 1 gives AAAA; the other order would end at BBBB.
  for (auto p = journal.pending.rbegin(); p != journal.pending.rend(); ++p) {
    const JournaledWrite& w = p->write;
    const int fd = fd_of(w.path);
    if (fd < 0) continue;
    put_back(fd, p->old_at, p->old_length, w.offset);
    struct stat st {};
    // Only ever shortens: a file of 100 bytes that a write grew to 130 goes back to 100, and a
    // smaller one is left alone.
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > w.old_size)
      (void)::ftruncate(fd, static_cast<off_t>(w.old_size));
  }
  for (const PendingWrite& p : journal.pending) {
    const bool keep = power_cut_keeps(journal.seed, p.write);
    ++(keep ? result.kept : result.lost);
    const int fd = fd_of(p.write.path);
    // When an earlier extending write is lost and a later one kept, the gap between them reads as
    // zeros.
    if (keep && fd >= 0) put_back(fd, p.new_at, p.new_length, p.write.offset);
  }
  // The files are finished before names are taken back, since pending writes are listed under the
  // names after the renames.
  for (const auto& [path, fd] : files)
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  // Then the names no folder sync made lasting, newest first: a lost one
  // takes the file back to its old name and gives the new one back what it held.
  const auto full = [&](const std::string& path) {
    const std::filesystem::path p(path);
    return p.is_absolute() ? p : root / p;
  };
  // The order lets chains unwind: after a to b and b to c, both lost, c goes back to b and then b
  // to a.
  for (auto u = journal.renames.rbegin(); u != journal.renames.rend(); ++u) {
    if (power_cut_keeps(journal.seed, rename_coin(*u))) continue;
    // When the new name held nothing before, moving the file away is the whole undo.
    if (::rename(full(u->to).c_str(), full(u->from).c_str()) != 0 || !u->replaced) continue;
    const int fd = ::open(full(u->to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    (void)::pwrite(fd, u->old_bytes.data(), u->old_bytes.size(), 0);
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::filesystem::path power_cut_journal_path(const std::filesystem::path& root) {
  return root / "machine" / "power-cut.journal";
}

std::string journal_header(const ProcessIdentity& armed, std::uint64_t seed) {
  std::string header;
  put(header, static_cast<std::uint64_t>(armed.pid));
  put(header, armed.started);
  put(header, seed);
  return std::string(kMagic, sizeof kMagic) + framed(header);
}

// The field order is shared with decode_write and apply_record; a change here has to be made in
// both.
std::string encode_write(const JournaledWrite& w) {
  std::string r(1, kWrite);
  put(r, w.sequence);
  put(r, w.index);
  put(r, w.path);
  put(r, w.offset);
  put(r, w.old_size);
  put(r, w.old_bytes);
  put(r, w.new_bytes);
  return framed(r);
}

// Takes exactly one framed record, as compaction reads it back by place and size; bytes left over
// make it fail.
bool decode_write(const std::string& record, JournaledWrite& w) {
  Reader frame(record.data(), record.size());
  std::string body;
  if (!frame.bytes(body) || !frame.done() || body.empty() || body[0] != kWrite) return false;
  Reader r(body.data() + 1, body.size() - 1);
  return r.u64(w.sequence) && r.u64(w.index) && r.bytes(w.path) && r.u64(w.offset) && r.u64(w.old_size) &&
         r.bytes(w.old_bytes) && r.bytes(w.new_bytes) && r.done();
}

std::string encode_flush(const std::string& path, std::uint64_t covered_sequence) {
  std::string r(1, kFlush);
  put(r, path);
  put(r, covered_sequence);
  return framed(r);
}

std::string encode_rename(const std::string& from, const std::string& to) {
  std::string r(1, kRename);
  put(r, from);
  put(r, to);
  return framed(r);
}

std::string encode_unsynced(const UnsyncedRename& u) {
  std::string r(1, kUnsynced);
  put(r, u.index);
  put(r, u.from);
  put(r, u.to);
  put(r, std::uint64_t{u.replaced});
  put(r, u.old_bytes);
  return framed(r);
}

std::string encode_synced(const std::string& folder) {
  std::string r(1, kSynced);
  put(r, folder);
  return framed(r);
}

JournaledWrite rename_coin(const UnsyncedRename& rename) {
  JournaledWrite coin;
  // The prefix keeps the rename's coin apart from that of a data write with the same path and
  // index.
  coin.path = "rename:" + rename.to;
  coin.index = rename.index;
  return coin;
}

std::string encode_drop(const std::string& path) {
  std::string r(1, kDrop);
  put(r, path);
  return framed(r);
}

// Depends on the seed, the path and its running index alone, so repeating a cut with the same seed
// and write pattern gives the same choice. An odd mixed value keeps the write.
bool power_cut_keeps(std::uint64_t seed, const JournaledWrite& write) {
  if (seed == kPowerCutLoseAll) return false;
  return (mix(seed ^ mix(fnv1a(write.path) ^ mix(write.index))) & 1) != 0;
}

int cut_power(const std::filesystem::path& root, PowerCutResult* result, std::string* error) {
  std::error_code ec;
  const std::filesystem::path where = std::filesystem::weakly_canonical(root, ec);
  const std::filesystem::path file = power_cut_journal_path(where);
  Journal journal;
  if (!std::filesystem::exists(file, ec)) return 0;
  // This first reading only finds out whom to stop; its pending list is thrown away.
  if (!read_journal(JournalFile(file), journal)) {
    if (error) *error = "unreadable power-cut journal " + file.string();
    return -EINVAL;
  }
  if (journal.armed.pid == ::getpid()) {
    // Cutting within the armed process itself: journaling stops but the file stays for the replay.
    PowerCut::get().disarm(true);
  } else if (process_runs(journal.armed) && kill_process(journal.armed) < 0) {
    if (error) *error = "process " + std::to_string(journal.armed.pid) + " outlived SIGKILL";
    return -ETIMEDOUT;
  }
  // Read again, opened anew: the process wrote on until it stopped, and may
  // have put a shorter journal in the file's place.
  journal = Journal{};
  const JournalFile opened(file);
  if (!read_journal(opened, journal)) {
    if (error) *error = "unreadable power-cut journal " + file.string();
    return -EINVAL;
  }
  PowerCutResult counts;
  replay(where, opened, journal, counts);
  std::filesystem::remove(file, ec);
  if (result) *result = counts;
  return 0;
}

void finish_power_cut(const std::filesystem::path& root) {
  Journal journal;
  std::error_code ec;
  const std::filesystem::path file = power_cut_journal_path(std::filesystem::weakly_canonical(root, ec));
  if (!read_journal(JournalFile(file), journal)) return;
  // A journal of a live process is left alone, this one's included, since its writes are still
  // under way.
  if (journal.armed.pid == ::getpid() || process_runs(journal.armed)) return;
  cut_power(root, nullptr, nullptr);
}

}  // namespace sim
