// The host side of the control page's version handshake, and the page's
// initial state.
//
// A host thread that changed what the kernels serve asks for a new version
// (ipc_request_version) and wakes the GPU thread; the running kernels see the
// versions differ and exit; the GPU thread, with the kernels stopped, copies
// the pending drive-group slots over the current ones and sets the running
// version to the wanted one (ipc_publish_pending) before it launches again.
//
// Words the kernels write are read with fresh loads. Callers hold the service
// mutex or, in the GPU thread, the GPU mutex; ipc_publish_pending runs only
// while the kernels are stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "server/gpu/abi/ipc_page.h"

// The page's words are shared with the kernels' threads: acquiring loads and
// releasing stores (plain moves on x86), so what was written before a word is
// seen with it, on the GPU and on the emulated one.
template <class T>
T ipc_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
void ipc_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Everything 0 but the drive group in progress, which is -1.
inline void ipc_page_reset(IPCPage& page) {
  std::memset(&page, 0, sizeof page);
  ipc_store(page.progress_dg, std::int16_t{-1});
}

inline void ipc_request_version(IPCPage& page) {
  ipc_store(page.wanted_version, ipc_load(page.wanted_version) + 1);
}

inline bool ipc_versions_differ(const IPCPage& page) {
  return ipc_load(page.wanted_version) != ipc_load(page.running_version);
}

inline void ipc_publish_pending(IPCPage& page) {
  std::memcpy(page.current_dg_slots, page.pending_dg_slots, sizeof page.current_dg_slots);
  ipc_store(page.running_version, ipc_load(page.wanted_version));
}

// A slot is active while its member count is nonzero.
inline bool ipc_any_dg_active(const IPCPage& page) {
  for (const IpcDgSlot& slot : page.current_dg_slots)
    if (ipc_load(slot.member_count) != 0) return true;
  return false;
}

// The stop flag or the GPU error flag: the kernels are not to run again.
inline bool ipc_halted(const IPCPage& page) {
  return ipc_load(page.gpu_halted) != 0 || ipc_load(page.gpu_error) != 0;
}
