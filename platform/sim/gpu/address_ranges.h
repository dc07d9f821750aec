// Lookups in maps of address ranges keyed by their start, the form every table of the emulated
// GPU's memory takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim {

// The entry whose range [start, start + size_of(entry)) holds all of [address, address + size),
// or nullptr.
template <class Entry, class SizeOf>
const Entry* range_holding(const std::map<std::uintptr_t, Entry>& ranges, std::uintptr_t address,
                           std::size_t size, SizeOf size_of) {
  auto it = ranges.upper_bound(address);
  if (it == ranges.begin()) return nullptr;
  --it;
  const std::uintptr_t offset = address - it->first;
  const std::size_t length = size_of(it->second);
  if (offset >= length || size > length - offset) return nullptr;
  return &it->second;
}

// Whether any range overlaps [address, address + size).
template <class Entry, class SizeOf>
bool range_overlaps(const std::map<std::uintptr_t, Entry>& ranges, std::uintptr_t address,
                    std::size_t size, SizeOf size_of) {
  auto next = ranges.lower_bound(address);
  if (next != ranges.end() && next->first - address < size) return true;
  if (next == ranges.begin()) return false;
  --next;
  return address - next->first < size_of(next->second);
}

}  // namespace sim
