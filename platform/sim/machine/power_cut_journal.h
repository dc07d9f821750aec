// The power-cut journal's records (power_cut.h): `machine/power-cut.journal`
// under the root, a header (magic, version, the armed process's id and start,
// the seed) and
// then records, each a little-endian u64 length and its bytes. A record cut short
// by the process's death ends the journal. The armed process rewrites the
// journal with only its unflushed writes once it has outgrown them, and a cut
// reads it a record at a time, so neither holds more than those writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/sim/process_state.h"

namespace sim {

// A write as the journal keeps it; paths are relative to the root when under it.
struct JournaledWrite {
  std::uint64_t sequence = 0;  // in the process's order of writes
  std::uint64_t index = 0;     // the n-th journaled write of its path: the coin's input
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t old_size = 0;  // the file's size before it
  std::string old_bytes;       // what it overwrote (shorter where it wrote past the end)
  std::string new_bytes;
};

// A rename no folder sync made lasting yet: a cut may undo it.
struct UnsyncedRename {
  std::uint64_t index = 0;  // the n-th such rename onto its target: the coin's input
  std::string from, to;
  bool replaced = false;  // `to` existed, holding `old_bytes`
  std::string old_bytes;
};

std::filesystem::path power_cut_journal_path(const std::filesystem::path& root);

std::string journal_header(const ProcessIdentity& armed, std::uint64_t seed);
std::string encode_write(const JournaledWrite& write);
// The write of a record encode_write made; false for any other record.
bool decode_write(const std::string& record, JournaledWrite& write);
std::string encode_flush(const std::string& path, std::uint64_t covered_sequence);
std::string encode_rename(const std::string& from, const std::string& to);
std::string encode_drop(const std::string& path);
std::string encode_unsynced(const UnsyncedRename& rename);
std::string encode_synced(const std::string& folder);
// What the seed's coin decides an unsynced rename by.
JournaledWrite rename_coin(const UnsyncedRename& rename);

// Whether the coin of `seed` keeps the write.
bool power_cut_keeps(std::uint64_t seed, const JournaledWrite& write);

}  // namespace sim
