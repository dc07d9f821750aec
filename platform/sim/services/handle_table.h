// The values behind one kind of platform handle: a call hands out a handle, later
// calls give it back. Handle values are spaced like aligned pointers and never
// reused in a process, so a stale handle is refused. Not thread-safe: the owner's
// lock guards the table.
#pragma once

#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>

namespace sim {

// A handle's number and back; handles are pointer or integer types.
template <typename Handle>
Handle to_handle(std::uintptr_t id) {
  if constexpr (std::is_pointer_v<Handle>) return reinterpret_cast<Handle>(id);
  else return static_cast<Handle>(id);
}
template <typename Handle>
std::uintptr_t handle_id(Handle handle) {
  if constexpr (std::is_pointer_v<Handle>) return reinterpret_cast<std::uintptr_t>(handle);
  else return static_cast<std::uintptr_t>(handle);
}

template <typename T>
class HandleTable {
 public:
  explicit HandleTable(std::uintptr_t first) : next_(first) {}

  template <typename Handle>
  Handle add(T value) {
    const std::uintptr_t id = next_;
    next_ += 0x10;
    entries_.emplace(id, std::move(value));
    return to_handle<Handle>(id);
  }
  template <typename Handle>
  T* find(Handle handle) {
    const auto e = entries_.find(handle_id(handle));
    return e == entries_.end() ? nullptr : &e->second;
  }
  template <typename Handle>
  const T* find(Handle handle) const {
    return const_cast<HandleTable*>(this)->find(handle);
  }
  template <typename Handle>
  bool remove(Handle handle) {
    return entries_.erase(handle_id(handle)) != 0;
  }
  template <typename Predicate>
  void remove_if(Predicate predicate) {
    std::erase_if(entries_, [&](const auto& e) { return predicate(e.second); });
  }
  // Calls f(handle number, value) for every entry, oldest first.
  template <typename F>
  void for_each(F f) const {
    for (const auto& [id, value] : entries_) f(id, value);
  }

 private:
  std::map<std::uintptr_t, T> entries_;
  std::uintptr_t next_;
};

}  // namespace sim
