// The device changes written to the machine's shared state, kept in the state
// document beside what they changed, so that a process that did not make a
// change can take it over: each record says who wrote it and what the
// controllers and disks it touched became. Records are numbered in the order
// written (the state's lock orders the writers) and the last kKept stay.
//
//   SharedChanges::append(doc, record);            // inside StateStore::update
//   for (const ChangeRecord& r : SharedChanges::since(doc, &last_seen)) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/machine/machine_config.h"

namespace sim {

// What a controller is after a change.
struct ControllerChange {
  std::string id;
  ControllerOwner owner = ControllerOwner::Inbox;
  bool present = true;
};

// A disk that arrived (visible) or left.
struct DiskChange {
  std::string id;
  std::string path;
  bool visible = false;
};

struct ChangeRecord {
  std::uint64_t seq = 0;
  std::string writer;
  std::vector<ControllerChange> controllers;
  std::vector<DiskChange> disks;
};

class SharedChanges {
 public:
  // A follower that falls further behind than this misses the oldest records.
  static constexpr std::size_t kKept = 256;

  // Numbers `record` and adds it to the document.
  static void append(nlohmann::json& doc, ChangeRecord record);
  // The number of the last record written (0 before the first).
  static std::uint64_t last_seq(const nlohmann::json& doc);
  // The records after `*last_seen`, oldest first; `*last_seen` becomes the last one's number.
  static std::vector<ChangeRecord> since(const nlohmann::json& doc, std::uint64_t* last_seen);
};

}  // namespace sim
