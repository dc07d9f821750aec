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

constexpr char kMagic[8] = {'D', 'V', 'P', 'C', 'U', 'T', '0', '2'};

enum Kind : char { kWrite = 'W', kFlush = 'F', kRename = 'R', kDrop = 'D' };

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

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return h;
}

struct Journal {
  ProcessIdentity armed;
  std::uint64_t seed = 0;
  std::vector<JournaledWrite> pending;  // in order, each under its current name
};

void apply_record(Kind kind, Reader& r, Journal& j) {
  std::string path, to;
  std::uint64_t covered = 0;
  const auto drop = [&](const std::string& name, std::uint64_t upto) {
    std::erase_if(j.pending, [&](const JournaledWrite& w) { return w.path == name && w.sequence <= upto; });
  };
  switch (kind) {
    case kWrite: {
      JournaledWrite w;
      if (r.u64(w.sequence) && r.u64(w.index) && r.bytes(w.path) && r.u64(w.offset) && r.u64(w.old_size) &&
          r.bytes(w.old_bytes) && r.bytes(w.new_bytes))
        j.pending.push_back(std::move(w));
      return;
    }
    case kFlush:
      if (r.bytes(path) && r.u64(covered)) drop(path, covered);
      return;
    case kRename:
      if (!r.bytes(path) || !r.bytes(to)) return;
      drop(to, ~std::uint64_t{0});
      for (JournaledWrite& w : j.pending)
        if (w.path == path) w.path = to;
      return;
    case kDrop:
      if (r.bytes(path)) drop(path, ~std::uint64_t{0});
      return;
  }
}

bool read_journal(const std::filesystem::path& file, Journal& journal) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  Reader r(bytes.data() + sizeof kMagic, bytes.size() - sizeof kMagic);
  std::string header;
  if (!r.bytes(header)) return false;
  Reader h(header.data(), header.size());
  std::uint64_t pid = 0;
  if (!h.u64(pid) || !h.u64(journal.armed.started) || !h.u64(journal.seed)) return false;
  journal.armed.pid = static_cast<pid_t>(pid);
  std::string record;
  while (r.bytes(record)) {  // a torn last record ends it
    if (record.empty()) continue;
    Reader body(record.data() + 1, record.size() - 1);
    apply_record(static_cast<Kind>(record[0]), body, journal);
  }
  return true;
}

// Undoes every write no flush covered, newest first, then writes again those
// the coin keeps, oldest first: each file ends as its last kept write left it.
void replay(const std::filesystem::path& root, const Journal& journal, PowerCutResult& result) {
  std::map<std::string, int> files;
  const auto fd_of = [&](const std::string& path) {
    auto it = files.find(path);
    if (it != files.end()) return it->second;
    const std::filesystem::path p(path);
    const int fd = ::open((p.is_absolute() ? p : root / p).c_str(), O_WRONLY | O_CLOEXEC);
    files.emplace(path, fd);
    return fd;
  };
  for (auto w = journal.pending.rbegin(); w != journal.pending.rend(); ++w) {
    const int fd = fd_of(w->path);
    if (fd < 0) continue;
    if (!w->old_bytes.empty()) (void)::pwrite(fd, w->old_bytes.data(), w->old_bytes.size(), static_cast<off_t>(w->offset));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > w->old_size)
      (void)::ftruncate(fd, static_cast<off_t>(w->old_size));
  }
  for (const JournaledWrite& w : journal.pending) {
    const bool keep = power_cut_keeps(journal.seed, w);
    ++(keep ? result.kept : result.lost);
    const int fd = fd_of(w.path);
    if (keep && fd >= 0) (void)::pwrite(fd, w.new_bytes.data(), w.new_bytes.size(), static_cast<off_t>(w.offset));
  }
  for (const auto& [path, fd] : files)
    if (fd >= 0) {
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

std::string encode_drop(const std::string& path) {
  std::string r(1, kDrop);
  put(r, path);
  return framed(r);
}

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
  if (!read_journal(file, journal)) {
    if (error) *error = "unreadable power-cut journal " + file.string();
    return -EINVAL;
  }
  if (journal.armed.pid == ::getpid()) {
    PowerCut::get().disarm(true);
  } else if (process_runs(journal.armed)) {
    if (kill_process(journal.armed) < 0) {
      if (error) *error = "process " + std::to_string(journal.armed.pid) + " outlived SIGKILL";
      return -ETIMEDOUT;
    }
    journal = Journal{};  // read again: it wrote on until the kill
    if (!read_journal(file, journal)) {
      if (error) *error = "unreadable power-cut journal " + file.string();
      return -EINVAL;
    }
  }
  PowerCutResult counts;
  replay(where, journal, counts);
  std::filesystem::remove(file, ec);
  if (result) *result = counts;
  return 0;
}

void finish_power_cut(const std::filesystem::path& root) {
  Journal journal;
  std::error_code ec;
  const std::filesystem::path file = power_cut_journal_path(std::filesystem::weakly_canonical(root, ec));
  if (!read_journal(file, journal)) return;
  if (journal.armed.pid == ::getpid() || process_runs(journal.armed)) return;
  cut_power(root, nullptr, nullptr);
}

}  // namespace sim
