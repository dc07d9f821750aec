/*
 * Keeps a bounded, numbered log of device changes under one key of the state document and
 * translates its records to and from JSON. The writer's side advances a counter stored beside the
 * log, and the follower's side compares its own cursor with that counter and with each record's
 * number. The functions hold no state of their own, so the document and the cursor carry
 * everything between calls.
 */
#include "platform/sim/machine/shared_changes.h"

namespace sim {
namespace {

constexpr const char* kChanges = "changes";

nlohmann::json to_json(const ChangeRecord& r) {
  nlohmann::json controllers = nlohmann::json::array();
  for (const ControllerChange& c : r.controllers)
    controllers.push_back({{"id", c.id}, {"owner", std::string(owner_name(c.owner))}, {"present", c.present}});
  nlohmann::json disks = nlohmann::json::array();
  for (const DiskChange& d : r.disks) disks.push_back({{"id", d.id}, {"path", d.path}, {"visible", d.visible}});
  return {{"seq", r.seq}, {"writer", r.writer}, {"controllers", controllers}, {"disks", disks}};
}

// A record another build may have written oddly is read as far as it makes sense.
ChangeRecord from_json(const nlohmann::json& j) {
  ChangeRecord r;
  // A missing key takes the default given here, and an owner name that owner_from_name does not
  // know becomes Inbox.
  r.seq = j.value("seq", std::uint64_t{0});
  r.writer = j.value("writer", "");
  for (const nlohmann::json& c : j.value("controllers", nlohmann::json::array()))
    r.controllers.push_back({c.value("id", ""),
                             owner_from_name(c.value("owner", "inbox")).value_or(ControllerOwner::Inbox),
                             c.value("present", true)});
  for (const nlohmann::json& d : j.value("disks", nlohmann::json::array()))
    r.disks.push_back({d.value("id", ""), d.value("path", ""), d.value("visible", false)});
  return r;
}

}  // namespace

void SharedChanges::append(nlohmann::json& doc, ChangeRecord record) {
  // Numbering continues from the stored counter, not the log's length, so trimming never reuses a
  // number. The first record gets 1, which leaves 0 to mean nothing seen.
  record.seq = last_seq(doc) + 1;
  nlohmann::json& changes = doc[kChanges];
  changes["seq"] = record.seq;
  nlohmann::json& log = changes["log"];
  if (!log.is_array()) log = nlohmann::json::array();
  log.push_back(to_json(record));
  // Drops from the front, where the oldest are: at 257 records with 256 kept, one goes.
  if (log.size() > kKept) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kKept));
}

std::uint64_t SharedChanges::last_seq(const nlohmann::json& doc) {
  const auto changes = doc.find(kChanges);
  if (changes == doc.end() || !changes->is_object()) return 0;
  return changes->value("seq", std::uint64_t{0});
}

std::vector<ChangeRecord> SharedChanges::since(const nlohmann::json& doc, std::uint64_t* last_seen) {
  std::vector<ChangeRecord> out;
  const auto changes = doc.find(kChanges);
  if (changes == doc.end() || !changes->is_object()) return out;
  // A cursor ahead of the counter belongs to an earlier document. With cursor 40 and counter 3,
  // the reset lets records 1 to 3 through; otherwise they would be skipped as already seen.
  if (changes->value("seq", std::uint64_t{0}) < *last_seen) *last_seen = 0;  // the state began anew
  const auto log = changes->find("log");
  if (log == changes->end() || !log->is_array()) return out;
  for (const nlohmann::json& j : *log) {
    if (!j.is_object() || j.value("seq", std::uint64_t{0}) <= *last_seen) continue;
    out.push_back(from_json(j));
    *last_seen = out.back().seq;
  }
  return out;
}

}  // namespace sim
